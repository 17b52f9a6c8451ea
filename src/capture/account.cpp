#include "capture/account.h"

#include <string_view>

#include "capture/capture_state.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/whitespace.h"
#include "platform/files.h"

namespace velm::capture {
namespace {

// The "userId" claim of a JWT-shaped token, when its second dot-separated part
// is strict unpadded base64url of a JSON object with a non-empty string userId.
std::optional<std::string> user_id_claim(const std::string& token) {
  size_t dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  size_t end = token.find('.', dot + 1);
  std::string_view claims = std::string_view(token).substr(dot + 1, end == std::string::npos ? std::string::npos
                                                                                               : end - dot - 1);
  while (!claims.empty() && claims.back() == '=') claims.remove_suffix(1);
  auto bytes = base64url_decode_strict(claims);
  if (!bytes) return std::nullopt;
  auto doc = parse_json(std::string(bytes->begin(), bytes->end()));
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("userId");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string user_id = it->get<std::string>();
  if (user_id.empty()) return std::nullopt;
  return user_id;
}

}  // namespace

std::string derive_account_key(const std::string& token) {
  auto claim = user_id_claim(token);
  auto digest = sha256(claim ? *claim : token);
  return hex_lower(digest.data(), 8);
}

void set_account_from_token(const std::string& token) {
  std::optional<std::string> key;
  if (!is_blank(token)) key = derive_account_key(token);  // digest outside the lock
  std::lock_guard lock(capture_shared.account_key_mutex);
  capture_shared.account_key = std::move(key);
}

std::optional<std::string> current_account_key() {
  std::lock_guard lock(capture_shared.account_key_mutex);
  return capture_shared.account_key;
}

std::filesystem::path account_queue_path(const std::filesystem::path& base, const std::string& account_key) {
  return base / "users" / account_key / "queue";
}

std::optional<std::filesystem::path> account_queue_dir(const AppHandlePtr& app) {
  if (!app) return std::nullopt;
  auto data_dir = app->app_data_dir();
  if (!data_dir) return std::nullopt;
  auto key = current_account_key();
  if (!key) return std::nullopt;
  return account_queue_path(*data_dir, *key);
}

uint64_t count_block_files(const std::filesystem::path& dir) {
  auto entries = platform::files().list_dir(dir);
  if (!entries) return 0;
  uint64_t count = 0;
  for (const auto& e : *entries)
    if (e.name.size() >= 6 && e.name.compare(0, 6, "block-") == 0) ++count;
  return count;
}

uint64_t queue_count(const AppHandlePtr& app) {
  auto dir = account_queue_dir(app);
  return dir ? count_block_files(*dir) : 0;
}

}  // namespace velm::capture
