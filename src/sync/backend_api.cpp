#include "sync/backend_api.h"

namespace velm::sync {
namespace {

constexpr const char* kJson = "application/json";

HttpRequest backend_post(const std::string& backend, const std::string& path, const std::string& token,
                         const std::string& body) {
  HttpRequest r;
  r.method = "POST";
  r.url = backend + path;
  r.bearer_token = token;
  r.content_type = kJson;
  r.body = body;
  return r;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

bool post_usage(const std::string& backend, const std::string& path, const char* rows_key, const Json& rows,
                const std::string& token, const std::string& session_id, const std::string& block_start) {
  auto client = HttpClient::create(kUsageTimeoutSecs);
  if (!client) return false;
  std::string body = json_to_text(Json{{rows_key, rows}, {"blockStart", block_start}, {"sessionId", session_id}});
  auto answer = client->send(backend_post(backend, path, token, body));
  return answer && is_2xx(answer->status);
}

}  // namespace

Result<ActivityOutcome> post_activity(HttpClient& client, const std::string& backend, const std::string& token,
                                      const std::string& session_id, const Json& block) {
  Json blocks = Json::array();
  blocks.push_back(block);
  std::string body = json_to_text(Json{{"blocks", std::move(blocks)}, {"sessionId", session_id}});
  auto answer = client.send(backend_post(backend, "/sync/activity", token, body));
  if (!answer) return make_error("network: " + answer.error());
  long status = answer->status;
  if (is_2xx(status)) return ActivityOutcome::Accepted;
  if (status == 400) return ActivityOutcome::Rejected;
  if (status == 404) return ActivityOutcome::NotFound;
  return make_error("server: " + std::to_string(status) + " " + std::string(canonical_reason(status)));
}

bool send_block_now(const std::string& backend, const std::string& token, const std::string& session_id,
                    const capture::ActivityBlock& block) {
  auto client = HttpClient::create(kSendBlockTimeoutSecs);
  if (!client) return false;
  Json record;
  try {
    record = capture::serialize_activity_block(block);
  } catch (const std::exception&) {
    return false;
  }
  auto outcome = post_activity(*client, backend, token, session_id, record);
  return outcome && *outcome == ActivityOutcome::Accepted;
}

bool upload_screenshot(const std::string& backend, const std::string& token, const std::string& session_id,
                       uint32_t seq, uint32_t monitor_index, const std::string& taken_at, const Bytes& image,
                       bool blurred, std::string* why) {
  auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  auto client = HttpClient::create(kUploadTimeoutSecs);
  if (!client) return fail("http client");

  // Presign. Its answer is read whatever the status: an error answer simply
  // carries no upload URL.
  std::string presign_body =
      json_to_text(Json{{"monitorIndex", monitor_index}, {"sessionId", session_id}, {"takenAt", taken_at}});
  HttpRequest presign = backend_post(backend, "/screenshots/presign", token, presign_body);
  presign.read_body = true;
  auto answer = client->send(presign);
  if (!answer) return fail("presign: network: " + answer.error());
  auto doc = parse_json(answer->body);
  if (!doc) return fail("presign: answer " + std::to_string(answer->status) + " is not JSON");
  if (!doc->is_object()) return fail("presign: answer is not a JSON object");
  auto url = doc->find("uploadUrl");
  if (url == doc->end() || !url->is_string() || url->get<std::string>().empty())
    return fail("presign: answer " + std::to_string(answer->status) + " has no upload URL");
  std::string upload_url = url->get<std::string>();
  auto key = doc->find("r2Key");
  std::string r2_key = key != doc->end() && key->is_string() ? key->get<std::string>() : "";

  // Upload to object storage: the presigned URL is the credential, the bearer
  // token must never go there.
  HttpRequest put;
  put.method = "PUT";
  put.url = upload_url;
  put.content_type = "image/webp";
  put.body = std::string_view(reinterpret_cast<const char*>(image.data()), image.size());
  auto stored = client->send(put);
  if (!stored) return fail("upload: network: " + stored.error());
  if (!is_2xx(stored->status)) return fail("upload: status " + std::to_string(stored->status));

  std::string confirm_body = json_to_text(Json{{"blurred", blurred},
                                               {"monitorIndex", monitor_index},
                                               {"r2Key", r2_key},
                                               {"sequenceNo", seq},
                                               {"sessionId", session_id},
                                               {"takenAt", taken_at}});
  auto confirmed = client->send(backend_post(backend, "/screenshots/confirm", token, confirm_body));
  if (!confirmed) return fail("confirm: network: " + confirmed.error());
  if (!is_2xx(confirmed->status)) return fail("confirm: status " + std::to_string(confirmed->status));
  return true;
}

bool post_app_usage(const std::string& backend, const std::string& token, const std::string& session_id,
                    const std::string& block_start, const UsagePairs& rows) {
  return post_usage(backend, "/sync/app-usage", "apps", app_usage_json_rows(rows), token, session_id, block_start);
}

bool post_url_usage(const std::string& backend, const std::string& token, const std::string& session_id,
                    const std::string& block_start, const UsagePairs& rows) {
  return post_usage(backend, "/sync/url-usage", "urls", url_usage_json_rows(rows), token, session_id, block_start);
}

}  // namespace velm::sync
