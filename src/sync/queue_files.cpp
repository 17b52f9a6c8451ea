#include "sync/queue_files.h"

#include "common/time.h"
#include "platform/files.h"

namespace velm::sync {
namespace {

// Non-negative integers only, reduced modulo 2^32.
uint32_t read_u32(const Json* v) {
  if (!v) return 0;
  if (v->is_number_unsigned()) return static_cast<uint32_t>(v->get<uint64_t>());
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i >= 0 ? static_cast<uint32_t>(i) : 0;
  }
  return 0;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> non_empty_string(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  std::string s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

std::string queue_stem(const std::string& session_id, uint32_t seq) { return session_id + "-" + std::to_string(seq); }

std::string block_file_name(const std::string& session_id, uint32_t seq) {
  return "block-" + queue_stem(session_id, seq) + ".json";
}

std::string shot_file_name(const std::string& session_id, uint32_t seq, size_t index) {
  return "shot-" + queue_stem(session_id, seq) + "-" + std::to_string(index) + ".webp";
}

bool is_block_file_name(const std::string& name) {
  return name.size() >= 11 && name.compare(0, 6, "block-") == 0 && name.compare(name.size() - 5, 5, ".json") == 0;
}

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

Json queued_shot_json(const QueuedShot& shot) {
  return Json{{"file", shot.file}, {"monitorIndex", shot.monitorIndex}, {"takenAt", shot.takenAt}};
}

Json queued_block_json(const std::string& session_id, uint32_t seq, bool blur, const Json& block,
                       const std::vector<QueuedShot>& shots, const UsagePairs& app_usage,
                       const UsagePairs& url_usage) {
  Json shot_rows = Json::array();
  for (const auto& s : shots) shot_rows.push_back(queued_shot_json(s));
  Json out = Json::object();
  out["appUsage"] = app_usage_json_rows(app_usage);
  out["block"] = block;
  out["blur"] = blur;
  out["seq"] = seq;
  out["sessionId"] = session_id;
  out["shots"] = std::move(shot_rows);
  out["urlUsage"] = url_usage_json_rows(url_usage);
  return out;
}

Status write_queued_block(const std::filesystem::path& dir, const std::string& session_id, uint32_t seq, bool blur,
                          const Json& block, const std::vector<capture::PendingShot>& shots,
                          const UsagePairs& app_usage, const UsagePairs& url_usage) {
  std::vector<QueuedShot> written;
  for (size_t i = 0; i < shots.size(); ++i) {
    std::string name = shot_file_name(session_id, seq, i);
    if (!write_file(dir / name, shots[i].webp)) continue;
    written.push_back({name, shots[i].monitor_index, format_rfc3339(shots[i].taken_at)});
  }
  std::string text = json_to_text(queued_block_json(session_id, seq, blur, block, written, app_usage, url_usage));
  std::string name = block_file_name(session_id, seq);
  // The temporary name must not look like a block file to the flush or the count.
  auto temp = dir / ("tmp-" + name + ".part");
  if (auto st = write_file(temp, text); !st) {
    (void)remove_file(temp);
    return st;
  }
  if (auto st = platform::files().rename_file(temp, dir / name); !st) {
    (void)remove_file(temp);
    return st;
  }
  return {};
}

QueuedBlock read_queued_block(const Json& doc) {
  QueuedBlock out;
  if (auto v = member(doc, "sessionId"); v && v->is_string()) out.session_id = v->get<std::string>();
  out.seq = read_u32(member(doc, "seq"));
  if (auto v = member(doc, "blur"); v && v->is_boolean()) out.blur = v->get<bool>();
  if (auto v = member(doc, "block")) {
    out.block = *v;
    out.block_start = non_empty_string(member(*v, "blockStart"));
  }
  if (auto v = member(doc, "shots"); v && v->is_array()) {
    for (const auto& e : *v) {
      if (!e.is_object()) continue;  // not a shot entry: names no file
      QueuedShotEntry entry;
      if (auto f = member(e, "file"); f && f->is_string() && is_plain_file_name(f->get<std::string>()))
        entry.file = f->get<std::string>();
      entry.monitor_index = read_u32(member(e, "monitorIndex"));
      entry.taken_at = non_empty_string(member(e, "takenAt"));
      out.shots.push_back(std::move(entry));
    }
  }
  out.app_usage = read_usage_rows("appName", member(doc, "appUsage"));
  out.url_usage = read_usage_rows("domain", member(doc, "urlUsage"));
  return out;
}

}  // namespace velm::sync
