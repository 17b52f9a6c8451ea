// The list of running processes: their names as the system gives them, and the
// executable path of one process by id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velm::platform {

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Names of the processes running now, in the order the system lists them.
  virtual std::vector<std::string> process_names() = 0;
  // Path of the executable of process `pid`, none when it has gone or is hidden.
  virtual std::optional<std::string> process_path(uint32_t pid) = 0;
};

ProcessList& processes();
void set_processes(ProcessList* p);

}  // namespace velm::platform
