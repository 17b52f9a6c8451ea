// Every request the native side sends to the backend and to object storage:
// the activity post, the three steps of a screenshot upload (presign, upload
// to the presigned URL, confirm) and the two usage posts. Nothing here retries,
// records a result or touches a file; callers decide what a failure means.
#pragma once

#include <cstdint>
#include <string>

#include "capture/activity_block.h"
#include "common/crypto.h"
#include "common/json.h"
#include "common/result.h"
#include "sync/http_client.h"
#include "sync/usage_rows.h"

namespace velm::sync {

// Time-outs in nominal seconds (see set_timeout_ms_per_second).
inline constexpr int64_t kSendBlockTimeoutSecs = 20;
inline constexpr int64_t kUploadTimeoutSecs = 30;
inline constexpr int64_t kUsageTimeoutSecs = 20;

enum class ActivityOutcome { Accepted, Rejected, NotFound };

// POST {backend}/sync/activity {"blocks":[block],"sessionId":..}. 2xx Accepted,
// 400 Rejected, 404 NotFound; any other status "server: <code> <reason>", no
// answer "network: <description>".
Result<ActivityOutcome> post_activity(HttpClient& client, const std::string& backend, const std::string& token,
                                      const std::string& session_id, const Json& block);

// One activity post on a client of its own; true only when Accepted.
bool send_block_now(const std::string& backend, const std::string& token, const std::string& session_id,
                    const capture::ActivityBlock& block);

// Presign, PUT to the presigned URL (no Authorization), confirm. True when the
// image is uploaded and confirmed. `why`, when given, receives a one-line
// reason on failure (never the token).
bool upload_screenshot(const std::string& backend, const std::string& token, const std::string& session_id,
                       uint32_t seq, uint32_t monitor_index, const std::string& taken_at, const Bytes& image,
                       bool blurred, std::string* why = nullptr);

// POST {backend}/sync/app-usage or /sync/url-usage; true on a 2xx answer.
bool post_app_usage(const std::string& backend, const std::string& token, const std::string& session_id,
                    const std::string& block_start, const UsagePairs& rows);
bool post_url_usage(const std::string& backend, const std::string& token, const std::string& session_id,
                    const std::string& block_start, const UsagePairs& rows);

}  // namespace velm::sync
