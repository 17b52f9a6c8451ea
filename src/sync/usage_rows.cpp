#include "sync/usage_rows.h"

#include <limits>

namespace velm::sync {
namespace {

Json rows(const char* name_key, const UsagePairs& pairs) {
  Json out = Json::array();
  for (const auto& [name, seconds] : pairs) out.push_back(Json{{name_key, name}, {"seconds", seconds}});
  return out;
}

}  // namespace

Json app_usage_json_rows(const UsagePairs& pairs) { return rows("appName", pairs); }
Json url_usage_json_rows(const UsagePairs& pairs) { return rows("domain", pairs); }

std::optional<std::pair<std::string, int64_t>> read_usage_entry(const std::string& name_key, const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find(name_key);
  if (name == element.end() || !name->is_string()) return std::nullopt;
  auto secs = element.find("seconds");
  if (secs == element.end()) return std::nullopt;
  int64_t seconds;
  if (secs->is_number_unsigned()) {
    uint64_t u = secs->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    seconds = static_cast<int64_t>(u);
  } else if (secs->is_number_integer()) {
    seconds = secs->get<int64_t>();
  } else {
    return std::nullopt;  // fraction, exponent (parsed as floats), or another type
  }
  return std::make_pair(name->get<std::string>(), seconds);
}

UsagePairs read_usage_rows(const std::string& name_key, const Json* array) {
  UsagePairs out;
  if (!array || !array->is_array()) return out;
  for (const auto& element : *array)
    if (auto row = read_usage_entry(name_key, element)) out.push_back(std::move(*row));
  return out;
}

}  // namespace velm::sync
