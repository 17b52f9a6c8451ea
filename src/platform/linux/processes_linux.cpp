// Process list from /proc. A process's name is the base name of its executable
// (the kernel's 15-character "comm" when the executable cannot be read), which
// is what the user sees in a task manager.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "platform/processes.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string s(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

class ProcProcessList final : public ProcessList {
 public:
  std::vector<std::string> process_names() override {
    std::vector<std::string> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      std::string base = std::string("/proc/") + e->d_name;
      if (auto exe = read_link(base + "/exe")) {
        auto slash = exe->rfind('/');
        out.push_back(slash == std::string::npos ? *exe : exe->substr(slash + 1));
        continue;
      }
      std::ifstream comm(base + "/comm");
      std::string name;
      if (comm && std::getline(comm, name) && !name.empty()) out.push_back(name);
      // A process that vanished between readdir and here is simply skipped.
    }
    closedir(d);
    return out;
  }

  std::optional<std::string> process_path(uint32_t pid) override {
    return read_link("/proc/" + std::to_string(pid) + "/exe");
  }
};

ProcProcessList g_real_processes;
Slot<ProcessList> g_processes(g_real_processes);

}  // namespace

ProcessList& processes() { return g_processes.get(); }
void set_processes(ProcessList* p) { g_processes.set(p); }

}  // namespace velm::platform
