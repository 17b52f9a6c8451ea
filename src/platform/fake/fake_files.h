// The real file system with failures injected on demand: a test names the
// operation and a predicate on the path, and matching calls fail with an error
// instead of touching the disk.
#pragma once

#include <functional>
#include <mutex>

#include "platform/files.h"

namespace velm::platform {

class FaultyFileSystem final : public FileSystem {
 public:
  enum class Op { Read, Write, CreateDir, Remove, Rename, List };
  using Predicate = std::function<bool(const fs::path&)>;

  // Calls of `op` whose path satisfies `pred` fail with `error`.
  void fail(Op op, Predicate pred, std::string error = "injected failure");
  void clear();

  Result<std::string> read_text_file(const fs::path& p) override;
  Result<Bytes> read_file_bytes(const fs::path& p) override;
  Status write_file(const fs::path& p, const void* data, size_t len) override;
  Status create_dir_all(const fs::path& p) override;
  Status remove_file(const fs::path& p) override;
  Status rename_file(const fs::path& from, const fs::path& to) override;
  Result<std::vector<DirEntry>> list_dir(const fs::path& p) override;

 private:
  std::optional<std::string> injected(Op op, const fs::path& p);
  struct Rule {
    Op op;
    Predicate pred;
    std::string error;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
};

class ScopedFaultyFiles {
 public:
  ScopedFaultyFiles() { set_files(&files_); }
  ~ScopedFaultyFiles() { set_files(nullptr); }
  FaultyFileSystem* operator->() { return &files_; }

 private:
  FaultyFileSystem files_;
};

}  // namespace velm::platform
