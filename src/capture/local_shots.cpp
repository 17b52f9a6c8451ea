#include "capture/local_shots.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "capture/account.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "sync/flush.h"
#include "sync/queue_files.h"

namespace velm::capture {
namespace {

namespace fs = std::filesystem;

// Whole text as a decimal integer with an optional sign, no overflow.
template <class Int>
std::optional<Int> parse_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate toward the sign so that the most negative value still fits.
  Int value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const Int digit = static_cast<Int>(c - '0');
    if (__builtin_mul_overflow(value, Int{10}, &value)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

std::string_view after_last_dash(std::string_view s) {
  auto pos = s.rfind('-');
  return pos == std::string_view::npos ? s : s.substr(pos + 1);
}
std::string_view before_last_dash(std::string_view s) {
  auto pos = s.rfind('-');
  return pos == std::string_view::npos ? s : s.substr(0, pos);
}

struct PreviewShot {
  PreviewName name;
  fs::path path;
};

using ShotKey = std::pair<int64_t, uint32_t>;         // (unix ms, monitor)
using BlockRef = std::pair<std::string, uint32_t>;     // (session id, seq)

// Which block file names each shot whose file still waits in the queue.
std::map<ShotKey, BlockRef> queued_shot_index(const fs::path& queue_dir) {
  std::map<ShotKey, BlockRef> index;
  auto listing = platform::files().list_dir(queue_dir);
  if (!listing) return index;
  std::set<std::string> present;
  for (const auto& e : *listing) present.insert(e.name);
  for (const auto& e : *listing) {
    if (!sync::is_block_file_name(e.name)) continue;
    auto text = read_text_file(queue_dir / e.name);
    if (!text) continue;
    auto doc = parse_json(*text);
    if (!doc) continue;
    sync::QueuedBlock block = sync::read_queued_block(*doc);
    for (const auto& shot : block.shots) {
      if (!shot.taken_at || !shot.file || shot.file->empty()) continue;
      if (!present.count(*shot.file)) continue;  // already uploaded and deleted
      auto taken = parse_rfc3339(*shot.taken_at);
      if (!taken) continue;
      index[{unix_millis(*taken), shot.monitor_index}] = {block.session_id, block.seq};
    }
  }
  return index;
}

bool held_by_open_block(const ShotKey& key) {
  auto cell = capture_shared.session.lock();
  if (cell.damaged() || !*cell) return false;
  for (const auto& shot : (*cell)->shots)
    if (shot.monitor_index == key.second && unix_millis(shot.taken_at) == key.first) return true;
  return false;
}

// Times a calendar can show: years 0000 to 9999.
constexpr int64_t kMinCalendarMs = -62167219200000;
constexpr int64_t kMaxCalendarMs = 253402300799999;

std::string taken_at_text(int64_t ms) {
  if (ms < kMinCalendarMs || ms > kMaxCalendarMs) return format_rfc3339(utc_now());
  return format_rfc3339(UtcTime(std::chrono::milliseconds(ms)));
}

}  // namespace

std::optional<PreviewName> parse_preview_name(const std::string& name) {
  constexpr std::string_view ext = ".webp";
  if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
  std::string_view stem(name.data(), name.size() - ext.size());
  std::string_view monitor = after_last_dash(stem);
  std::string_view time = after_last_dash(before_last_dash(stem));
  while (!monitor.empty() && monitor.front() == 'm') monitor.remove_prefix(1);
  auto ms = parse_decimal<int64_t>(time, /*allow_minus=*/true);
  auto mon = parse_decimal<uint32_t>(monitor, /*allow_minus=*/false);
  if (!ms || !mon) return std::nullopt;
  return PreviewName{*ms, *mon};
}

Json local_shots(const AppHandlePtr& app) {
  Json answer = Json::array();
  if (!app) return answer;
  auto base = app->app_data_dir();
  if (!base) return answer;
  auto key = current_account_key();
  if (!key) return answer;
  const fs::path shots_dir = *base / "users" / *key / "shots";
  const fs::path queue_dir = account_queue_path(*base, *key);

  auto listing = platform::files().list_dir(shots_dir);
  if (!listing) return answer;
  std::vector<PreviewShot> previews;
  for (const auto& e : *listing)
    if (auto parsed = parse_preview_name(e.name)) previews.push_back({*parsed, shots_dir / e.name});
  std::stable_sort(previews.begin(), previews.end(),
                   [](const PreviewShot& a, const PreviewShot& b) { return a.name.taken_ms > b.name.taken_ms; });

  const auto index = queued_shot_index(queue_dir);
  const auto uploading = sync::current_upload();

  const size_t n = std::min(previews.size(), kLocalShotsLimit);
  for (size_t i = 0; i < n; ++i) {
    const PreviewShot& p = previews[i];
    auto bytes = read_file_bytes(p.path);
    if (!bytes) continue;  // still counts among the newest: the list is not refilled
    const ShotKey k{p.name.taken_ms, p.name.monitor_index};
    std::string status;
    if (auto it = index.find(k); it != index.end())
      status = uploading && *uploading == it->second ? "uploading" : "pending";
    else
      status = held_by_open_block(k) ? "pending" : "uploaded";
    answer.push_back(Json{{"dataUrl", "data:image/webp;base64," + base64_encode(*bytes)},
                          {"monitorIndex", p.name.monitor_index},
                          {"status", status},
                          {"takenAt", taken_at_text(p.name.taken_ms)}});
  }
  return answer;
}

}  // namespace velm::capture
