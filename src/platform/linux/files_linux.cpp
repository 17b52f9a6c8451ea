#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/files.h"
#include "platform/slot.h"

namespace velm::platform {
namespace {

Error io_error(const char* what, const fs::path& p, int err) {
  return make_error(std::string(what) + " " + p.string() + ": " + std::strerror(err));
}
Error io_error(const char* what, const fs::path& p, const std::error_code& ec) {
  return make_error(std::string(what) + " " + p.string() + ": " + ec.message());
}

template <class Container>
Result<Container> read_all(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return io_error("cannot open", p, errno);
  Container out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) return io_error("cannot read", p, err);
  return out;
}

class RealFileSystem final : public FileSystem {
 public:
  Result<std::string> read_text_file(const fs::path& p) override { return read_all<std::string>(p); }
  Result<Bytes> read_file_bytes(const fs::path& p) override { return read_all<Bytes>(p); }

  Status write_file(const fs::path& p, const void* data, size_t len) override {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (!f) return io_error("cannot create", p, errno);
    size_t written = len ? std::fwrite(data, 1, len, f) : 0;
    int err = errno;
    bool ok = written == len;
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) return io_error("cannot write", p, err);
    return {};
  }

  Status create_dir_all(const fs::path& p) override {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return io_error("cannot create directory", p, ec);
    return {};
  }

  Status remove_file(const fs::path& p) override {
    if (std::remove(p.c_str()) != 0) return io_error("cannot delete", p, errno);
    return {};
  }

  Status rename_file(const fs::path& from, const fs::path& to) override {
    if (std::rename(from.c_str(), to.c_str()) != 0) return io_error("cannot rename", from, errno);
    return {};
  }

  Result<std::vector<DirEntry>> list_dir(const fs::path& p) override {
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) return io_error("cannot list", p, ec);
    std::vector<DirEntry> out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      DirEntry e;
      e.name = it->path().filename().string();
      std::error_code ec2;
      e.is_dir = it->is_directory(ec2);
      auto t = it->last_write_time(ec2);
      if (!ec2) {
        auto sys = std::chrono::file_clock::to_sys(t);
        e.modified = std::chrono::time_point_cast<std::chrono::nanoseconds>(sys);
      }
      out.push_back(std::move(e));
    }
    return out;
  }
};

RealFileSystem g_real_files;
Slot<FileSystem> g_files(g_real_files);

}  // namespace

FileSystem& files() { return g_files.get(); }
void set_files(FileSystem* f) { g_files.set(f); }
FileSystem& real_files() { return g_real_files; }

}  // namespace velm::platform
