#include <gtest/gtest.h>

#include <chrono>

#include "support/sync_reset.h"
#include "support/test_backend.h"
#include "sync/backend_api.h"

namespace velm::sync {
namespace {

using testing::Reply;
using testing::TestBackend;

const std::string kToken = "tok.SECRET-0123456789abcdef";
const std::string kTakenAt = "2025-06-15T15:06:40.123Z";

class BackendApiTest : public ::testing::Test {
 protected:
  Result<ActivityOutcome> post(const std::string& backend, const Json& block = Json{{"a", 1}}) {
    auto client = HttpClient::create(20);
    EXPECT_TRUE(client);
    return post_activity(*client, backend, kToken, "s1", block);
  }
  bool upload(std::string* why = nullptr, bool blurred = true) {
    return upload_screenshot(backend_.origin(), kToken, "s1", 7, 1, kTakenAt, image_, blurred, why);
  }

  testing::ScopedTimeoutScale fast_{50};  // 20 s time-outs last 1 s
  TestBackend backend_;
  Bytes image_{'R', 'I', 'F', 'F', 0, 1, 2, 0xff};
};

TEST_F(BackendApiTest, ActivityPostSendsTheBlockAndMapsTheStatus) {
  struct Case {
    Reply reply;
    std::optional<ActivityOutcome> outcome;
    std::string error;
  };
  std::vector<Case> cases = {
      {Reply::answer(200), ActivityOutcome::Accepted, ""},
      {Reply::answer(201, "not json at all"), ActivityOutcome::Accepted, ""},
      {Reply::answer(299), ActivityOutcome::Accepted, ""},
      {Reply::html(200), ActivityOutcome::Accepted, ""},  // the body is never read
      {Reply::huge_body(), ActivityOutcome::Accepted, ""},
      {Reply::hang_body(), ActivityOutcome::Accepted, ""},
      {Reply::answer(400, R"({"error":"bad"})"), ActivityOutcome::Rejected, ""},
      {Reply::answer(404), ActivityOutcome::NotFound, ""},
      {Reply::answer(409), std::nullopt, "server: 409 Conflict"},
      {Reply::answer(401), std::nullopt, "server: 401 Unauthorized"},
      {Reply::answer(500), std::nullopt, "server: 500 Internal Server Error"},
      {Reply::answer(599), std::nullopt, "server: 599 <unknown status code>"},
      {Reply::redirect("http://127.0.0.1:1/elsewhere"), std::nullopt, "server: 302 Found"},
  };
  for (auto& c : cases) {
    backend_.reset();
    backend_.set_reply("/sync/activity", c.reply);
    auto got = post(backend_.origin());
    if (c.outcome) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.outcome);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    auto reqs = backend_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/sync/activity");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"blocks":[{"a":1}],"sessionId":"s1"})");
  }
  backend_.reset();
  ASSERT_TRUE(post(backend_.origin(), nullptr));
  EXPECT_EQ(backend_.requests()[0].body, R"({"blocks":[null],"sessionId":"s1"})");
}

TEST_F(BackendApiTest, NoAnswerIsANetworkErrorWithinTheTimeOut) {
  std::vector<Reply> replies = {Reply::hang(), Reply::drop(), Reply::garbage()};
  for (auto& r : replies) {
    backend_.set_reply("/sync/activity", r);
    auto start = std::chrono::steady_clock::now();
    auto got = post(backend_.origin());
    auto took = std::chrono::steady_clock::now() - start;
    backend_.release_hangs();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().rfind("network: ", 0), 0u) << got.error();
    EXPECT_GT(got.error().size(), 9u);
    EXPECT_EQ(got.error().find(kToken), std::string::npos);
    EXPECT_EQ(got.error().find('\n'), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(10));  // the hang itself lasts 30 s
  }
  for (const std::string& backend : {std::string("not a url"), std::string("file:///tmp"), std::string("")}) {
    auto got = post(backend);
    ASSERT_FALSE(got) << backend;
    EXPECT_EQ(got.error().rfind("network: ", 0), 0u) << got.error();
  }
}

TEST_F(BackendApiTest, ARedirectIsNeverFollowed) {
  TestBackend elsewhere;
  backend_.set_reply("/sync/activity", Reply::redirect(elsewhere.origin() + "/sync/activity", 307));
  auto got = post(backend_.origin());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "server: 307 Temporary Redirect");

  backend_.set_reply("/screenshots/presign", Reply::redirect(elsewhere.origin() + "/screenshots/presign"));
  EXPECT_FALSE(upload());
  backend_.set_reply("/screenshots/presign",
                     Reply::answer(200, R"({"uploadUrl":")" + backend_.origin() + R"(/upload","r2Key":"k"})"));
  backend_.set_reply("/upload", Reply::redirect(elsewhere.origin() + "/upload", 307));
  EXPECT_FALSE(upload());
  EXPECT_EQ(backend_.count("/screenshots/confirm"), 0u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(BackendApiTest, ScreenshotIsPresignedUploadedWithoutTokenAndConfirmed) {
  ASSERT_TRUE(upload());
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/screenshots/presign");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[0].body, R"({"monitorIndex":1,"sessionId":"s1","takenAt":")" + kTakenAt + R"("})");

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].path, "/upload");
  EXPECT_EQ(reqs[1].query, "n=1");
  EXPECT_EQ(reqs[1].header("Content-Type"), "image/webp");
  EXPECT_FALSE(reqs[1].has_header("Authorization"));
  EXPECT_EQ(reqs[1].body, std::string(image_.begin(), image_.end()));

  EXPECT_EQ(reqs[2].path, "/screenshots/confirm");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(reqs[2].body, R"({"blurred":true,"monitorIndex":1,"r2Key":"shots/1","sequenceNo":7,"sessionId":"s1",)"
                          R"("takenAt":")" + kTakenAt + R"("})");
}

TEST_F(BackendApiTest, PresignAnswerWithoutR2KeyConfirmsAnEmptyKey) {
  backend_.set_reply("/screenshots/presign",
                     Reply::answer(200, R"({"uploadUrl":")" + backend_.origin() + R"(/upload","r2Key":7})"));
  ASSERT_TRUE(upload(nullptr, false));
  auto confirm = backend_.requests("/screenshots/confirm");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(Json::parse(confirm[0].body)["r2Key"], "");
  EXPECT_EQ(Json::parse(confirm[0].body)["blurred"], false);
}

TEST_F(BackendApiTest, UnusablePresignAnswersFailWithAReasonAndUploadNothing) {
  struct Case {
    Reply reply;
    std::string reason;  // part of the one-line reason
  };
  std::vector<Case> cases = {
      {Reply::answer(401, R"({"error":"unauthorized"})"), "has no upload URL"},
      {Reply::answer(200, R"({"uploadUrl":""})"), "has no upload URL"},
      {Reply::answer(200, R"({"uploadUrl":42})"), "has no upload URL"},
      {Reply::answer(200, R"(["http://x"])"), "not a JSON object"},
      {Reply::answer(200, "garbage{{"), "not JSON"},
      {Reply::html(200), "not JSON"},
      {Reply::answer(502, ""), "not JSON"},
      {Reply::huge_body(), "larger than"},
      {Reply::hang_body(), "answer body not complete within"},
      {Reply::hang(), "network"},
      {Reply::drop(), "network"},
      {Reply::garbage(), "network"},
  };
  for (auto& c : cases) {
    backend_.reset();
    backend_.set_reply("/screenshots/presign", c.reply);
    std::string why;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(upload(&why));
    auto took = std::chrono::steady_clock::now() - start;
    backend_.release_hangs();
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(why.find(kToken), std::string::npos) << why;
    EXPECT_LT(took, std::chrono::seconds(10)) << why;
    EXPECT_EQ(backend_.count("/upload"), 0u) << why;
    EXPECT_EQ(backend_.count("/screenshots/confirm"), 0u) << why;
  }
}

TEST_F(BackendApiTest, FailedUploadOrConfirmIsAFailure) {
  backend_.set_reply("/upload", Reply::answer(500));
  std::string why;
  EXPECT_FALSE(upload(&why));
  EXPECT_EQ(why, "upload: status 500");
  EXPECT_EQ(backend_.count("/screenshots/confirm"), 0u);

  backend_.reset();
  backend_.set_reply("/screenshots/confirm", Reply::answer(500));
  EXPECT_FALSE(upload(&why));
  EXPECT_EQ(why, "confirm: status 500");
  EXPECT_EQ(backend_.count("/upload"), 1u);
}

TEST_F(BackendApiTest, UsagePostsSendSortedCompactBodies) {
  UsagePairs apps = {{"Code", 12}, {"", -5}};
  ASSERT_TRUE(post_app_usage(backend_.origin(), kToken, "s1", kTakenAt, apps));
  ASSERT_TRUE(post_url_usage(backend_.origin(), kToken, "s1", kTakenAt, {{"example.com", 30}}));
  auto reqs = backend_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/sync/app-usage");
  EXPECT_EQ(reqs[0].body, R"({"apps":[{"appName":"Code","seconds":12},{"appName":"","seconds":-5}],)"
                          R"("blockStart":")" + kTakenAt + R"(","sessionId":"s1"})");
  EXPECT_EQ(reqs[1].path, "/sync/url-usage");
  EXPECT_EQ(reqs[1].body, R"({"blockStart":")" + kTakenAt +
                              R"(","sessionId":"s1","urls":[{"domain":"example.com","seconds":30}]})");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + kToken);

  backend_.set_reply("/sync/app-usage", Reply::answer(404));
  EXPECT_FALSE(post_app_usage(backend_.origin(), kToken, "s1", kTakenAt, apps));
  backend_.set_reply("/sync/url-usage", Reply::hang());
  EXPECT_FALSE(post_url_usage(backend_.origin(), kToken, "s1", kTakenAt, apps));
}

TEST_F(BackendApiTest, AnUntrustedCertificateIsRefused) {
  // A TLS handshake on a loaded machine can outlast the shortened time-out;
  // the refusal itself comes back at once.
  testing::ScopedTimeoutScale patient{250};
  TestBackend tls(TestBackend::Transport::SelfSignedTls);
  auto got = post(tls.origin());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind("network: ", 0), 0u);
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
  EXPECT_FALSE(post_app_usage(tls.origin(), kToken, "s1", kTakenAt, {{"a", 1}}));
  EXPECT_TRUE(tls.requests().empty());  // nothing got past the handshake
}

TEST_F(BackendApiTest, TokenWithALineBreakIsNeverSent) {
  std::string evil = "tok-0123456789\r\nX-Injected: yes";
  auto client = HttpClient::create(20);
  ASSERT_TRUE(client);
  auto got = post_activity(*client, backend_.origin(), evil, "s1", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().find("tok-0123456789"), std::string::npos);
  EXPECT_TRUE(backend_.requests().empty());
}

TEST(UsageRows, QueuedRowsAreReadBackStrictly) {
  struct Case {
    const char* element;
    std::optional<std::pair<std::string, int64_t>> row;
  };
  const Case cases[] = {
      {R"({"appName":"Code","seconds":12})", std::make_pair("Code", 12)},
      {R"({"appName":"","seconds":-5})", std::make_pair("", -5)},
      {R"({"appName":"x","seconds":9223372036854775807})", std::make_pair("x", INT64_MAX)},
      {R"({"appName":"x","seconds":-9223372036854775808})", std::make_pair("x", INT64_MIN)},
      {R"({"appName":"x","seconds":9223372036854775808})", std::nullopt},
      {R"({"appName":"x","seconds":12.0})", std::nullopt},
      {R"({"appName":"x","seconds":1e3})", std::nullopt},
      {R"({"appName":"x","seconds":"12"})", std::nullopt},
      {R"({"appName":"x"})", std::nullopt},
      {R"({"appName":5,"seconds":1})", std::nullopt},
      {R"({"domain":"x","seconds":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_usage_entry("appName", Json::parse(c.element)), c.row) << c.element;
  EXPECT_EQ(read_usage_entry("domain", Json::parse(R"({"domain":"a.b","seconds":3})")),
            std::make_pair(std::string("a.b"), int64_t{3}));
  EXPECT_EQ(json_to_text(url_usage_json_rows({{"a.b", 3}})), R"([{"domain":"a.b","seconds":3}])");
}

}  // namespace
}  // namespace velm::sync
