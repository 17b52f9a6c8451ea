#include "platform/fake/fake_files.h"

namespace velm::platform {

void FaultyFileSystem::fail(Op op, Predicate pred, std::string error) {
  std::lock_guard l(mu_);
  rules_.push_back({op, std::move(pred), std::move(error)});
}

void FaultyFileSystem::clear() {
  std::lock_guard l(mu_);
  rules_.clear();
}

std::optional<std::string> FaultyFileSystem::injected(Op op, const fs::path& p) {
  std::lock_guard l(mu_);
  for (auto& r : rules_)
    if (r.op == op && r.pred(p)) return r.error + ": " + p.string();
  return std::nullopt;
}

Result<std::string> FaultyFileSystem::read_text_file(const fs::path& p) {
  if (auto e = injected(Op::Read, p)) return make_error(*e);
  return real_files().read_text_file(p);
}
Result<Bytes> FaultyFileSystem::read_file_bytes(const fs::path& p) {
  if (auto e = injected(Op::Read, p)) return make_error(*e);
  return real_files().read_file_bytes(p);
}
Status FaultyFileSystem::write_file(const fs::path& p, const void* data, size_t len) {
  if (auto e = injected(Op::Write, p)) return make_error(*e);
  return real_files().write_file(p, data, len);
}
Status FaultyFileSystem::create_dir_all(const fs::path& p) {
  if (auto e = injected(Op::CreateDir, p)) return make_error(*e);
  return real_files().create_dir_all(p);
}
Status FaultyFileSystem::remove_file(const fs::path& p) {
  if (auto e = injected(Op::Remove, p)) return make_error(*e);
  return real_files().remove_file(p);
}
Status FaultyFileSystem::rename_file(const fs::path& from, const fs::path& to) {
  if (auto e = injected(Op::Rename, from)) return make_error(*e);
  return real_files().rename_file(from, to);
}
Result<std::vector<DirEntry>> FaultyFileSystem::list_dir(const fs::path& p) {
  if (auto e = injected(Op::List, p)) return make_error(*e);
  return real_files().list_dir(p);
}

}  // namespace velm::platform
