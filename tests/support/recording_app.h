// An application handle that records every event it is given and answers a
// chosen application data directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_handle.h"

namespace velm::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::string text;  // the payload exactly as emitted
};

class RecordingApp final : public AppHandle {
 public:
  // With no directory given, app_data_dir answers an error instead of a path.
  explicit RecordingApp(std::optional<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}

  Status emit_event_text(const std::string& name, const std::string& payload_json) override {
    std::lock_guard l(mu_);
    // The payload is kept both parsed and as its exact text, so tests can check either form.
    events_.push_back({name, Json::parse(payload_json), payload_json});
    return {};
  }
  Result<std::filesystem::path> app_data_dir() override {
    if (!data_dir_) return make_error("no application data directory");
    return *data_dir_;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard l(mu_);
    // A copy is returned under the lock, so callers can read it while other threads keep emitting.
    return events_;
  }
  // Only the payloads of the named event are returned, in the order they were emitted.
  std::vector<Json> payloads(const std::string& name) const {
    std::lock_guard l(mu_);
    std::vector<Json> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  void clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }

 private:
  std::optional<std::filesystem::path> data_dir_;
  // It is mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

}  // namespace velm::testing
