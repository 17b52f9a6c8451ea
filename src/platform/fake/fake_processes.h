// A process list that holds whatever the test put in it.
#pragma once

#include <map>
#include <mutex>

#include "platform/processes.h"

namespace velm::platform {

class FakeProcessList final : public ProcessList {
 public:
  void set_names(std::vector<std::string> names) {
    std::lock_guard l(mu_);
    names_ = std::move(names);
  }
  void set_path(uint32_t pid, std::optional<std::string> path) {
    std::lock_guard l(mu_);
    if (path)
      paths_[pid] = *path;
    else
      paths_.erase(pid);
  }
  int refreshes() const { return refreshes_; }

  std::vector<std::string> process_names() override {
    std::lock_guard l(mu_);
    ++refreshes_;
    return names_;
  }
  std::optional<std::string> process_path(uint32_t pid) override {
    std::lock_guard l(mu_);
    auto it = paths_.find(pid);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> names_;
  std::map<uint32_t, std::string> paths_;
  int refreshes_ = 0;
};

class ScopedFakeProcesses {
 public:
  ScopedFakeProcesses() { set_processes(&list_); }
  ~ScopedFakeProcesses() { set_processes(nullptr); }
  FakeProcessList* operator->() { return &list_; }

 private:
  FakeProcessList list_;
};

}  // namespace velm::platform
