// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes out of scope.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The names of the entries in `dir`, sorted; throws when `dir` can't be listed.
std::vector<std::string> sorted_file_names(const std::filesystem::path& dir);

}  // namespace velm::testing
