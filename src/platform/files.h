// File operations. The real implementation works on the disk; tests wrap it
// with the fake that injects failures (full disk, read-only directory, ...).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/result.h"
#include "common/time.h"

namespace velm::platform {

namespace fs = std::filesystem;

struct DirEntry {
  std::string name;  // file name only, no directory part
  bool is_dir = false;
  std::optional<UtcTime> modified;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual Result<std::string> read_text_file(const fs::path& p) = 0;
  virtual Result<Bytes> read_file_bytes(const fs::path& p) = 0;
  // Creates or truncates, then writes every byte.
  virtual Status write_file(const fs::path& p, const void* data, size_t len) = 0;
  virtual Status create_dir_all(const fs::path& p) = 0;
  virtual Status remove_file(const fs::path& p) = 0;
  // Replaces `to` if it exists; atomic within one file system.
  virtual Status rename_file(const fs::path& from, const fs::path& to) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(const fs::path& p) = 0;
};

FileSystem& files();
void set_files(FileSystem* f);

// The real implementation, for wrappers that delegate to it.
FileSystem& real_files();

}  // namespace velm::platform

namespace velm {
inline Result<std::string> read_text_file(const std::filesystem::path& p) {
  return platform::files().read_text_file(p);
}
inline Result<Bytes> read_file_bytes(const std::filesystem::path& p) { return platform::files().read_file_bytes(p); }
inline Status write_file(const std::filesystem::path& p, const std::string& data) {
  return platform::files().write_file(p, data.data(), data.size());
}
inline Status write_file(const std::filesystem::path& p, const Bytes& data) {
  return platform::files().write_file(p, data.data(), data.size());
}
inline Status create_dir_all(const std::filesystem::path& p) { return platform::files().create_dir_all(p); }
inline Status remove_file(const std::filesystem::path& p) { return platform::files().remove_file(p); }
}  // namespace velm
