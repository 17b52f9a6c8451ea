#include "sync/flush.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/json.h"
#include "sync/backend_api.h"
#include "sync/queue_files.h"
#include "sync/sync_state.h"

namespace velm::sync {
namespace {

// Clears the published upload on every way out of a file step.
struct UploadMark {
  UploadMark(const std::string& session_id, uint32_t seq) { set_current_upload(std::make_pair(session_id, seq)); }
  ~UploadMark() { set_current_upload(std::nullopt); }
  UploadMark(const UploadMark&) = delete;
  UploadMark& operator=(const UploadMark&) = delete;
};

struct Queued {
  int64_t key;
  std::filesystem::path path;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// The file as UTF-8 text; none when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& p) {
  auto text = read_text_file(p);
  if (!text || !is_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// A failure here is tolerated: the file may be gone already.
void delete_quietly(const std::filesystem::path& p) { (void)remove_file(p); }

// Delivers one block file's content. Success when the file step is over (sent,
// refused or kept for 404), else the error that ends the pass.
Status flush_block(HttpClient& client, const std::filesystem::path& dir, const std::filesystem::path& path,
                   const QueuedBlock& q, const std::string& backend, const std::string& token, bool keep_on_404) {
  UploadMark mark(q.session_id, q.seq);
  auto outcome = post_activity(client, backend, token, q.session_id, q.block);
  if (!outcome) return make_error(outcome.error());
  if (*outcome == ActivityOutcome::NotFound && keep_on_404) return {};
  if (*outcome != ActivityOutcome::Accepted) {
    for (const auto& s : q.shots)
      if (s.file) delete_quietly(dir / *s.file);
    delete_quietly(path);
    return {};
  }
  for (const auto& s : q.shots) {
    if (!s.file || !s.taken_at) continue;
    auto bytes = read_file_bytes(dir / *s.file);
    if (!bytes) continue;  // gone or unreadable: not sent, not deleted
    if (!upload_screenshot(backend, token, q.session_id, q.seq, s.monitor_index, *s.taken_at, *bytes, q.blur))
      return make_error(kErrScreenshotUpload);
    delete_quietly(dir / *s.file);
  }
  if (q.block_start) {
    if (!q.app_usage.empty() && !post_app_usage(backend, token, q.session_id, *q.block_start, q.app_usage))
      return make_error(kErrAppUsage);
    if (!q.url_usage.empty() && !post_url_usage(backend, token, q.session_id, *q.block_start, q.url_usage))
      return make_error(kErrUrlUsage);
  }
  delete_quietly(path);
  return {};
}

}  // namespace

int64_t block_file_seq(const std::filesystem::path& path) {
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  auto text = read_utf8_file(path);
  if (!text) return kLast;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return kLast;
  auto seq = doc->find("seq");
  if (seq == doc->end()) return kLast;
  if (seq->is_number_unsigned()) {
    uint64_t u = seq->get<uint64_t>();
    return u > static_cast<uint64_t>(kLast) ? kLast : static_cast<int64_t>(u);
  }
  if (seq->is_number_integer()) return seq->get<int64_t>();
  return kLast;
}

std::optional<std::filesystem::path> next_block_file(const std::filesystem::path& dir,
                                                     const platform::DirEntry& entry) {
  if (!is_block_file_name(entry.name)) return std::nullopt;
  return dir / entry.name;
}

Status flush_queue(const std::filesystem::path& dir, const std::string& backend, const std::string& token,
                   int64_t timeout_secs, bool keep_on_404) {
  std::vector<Queued> files;
  {
    auto entries = platform::files().list_dir(dir);
    if (!entries) return {};  // nothing to send
    for (const auto& e : *entries)
      if (auto p = next_block_file(dir, e)) files.push_back({0, std::move(*p)});
  }  // the listing is dropped here: only block-file paths stay
  for (auto& f : files) f.key = block_file_seq(f.path);
  std::stable_sort(files.begin(), files.end(), [](const Queued& a, const Queued& b) { return a.key < b.key; });

  auto client = HttpClient::create(timeout_secs);
  if (!client) return make_error(kErrHttpClient);

  for (const auto& f : files) {
    QueuedBlock q;
    {
      auto text = read_utf8_file(f.path);
      if (!text) continue;  // unreadable, not UTF-8, or another pass took it: try again next pass
      auto doc = parse_json(*text);
      if (!doc) {
        delete_quietly(f.path);  // its shot files become orphans for the sweep
        continue;
      }
      q = read_queued_block(*doc);
    }
    if (auto st = flush_block(*client, dir, f.path, q, backend, token, keep_on_404); !st) return st;
  }
  set_current_upload(std::nullopt);
  return {};
}

void set_current_upload(UploadSlot value) {
  std::lock_guard lock(sync_shared.current_upload_mutex);
  sync_shared.current_upload = std::move(value);
}

UploadSlot current_upload() {
  std::lock_guard lock(sync_shared.current_upload_mutex);
  return sync_shared.current_upload;
}

}  // namespace velm::sync
