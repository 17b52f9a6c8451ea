#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "capture/account.h"
#include "platform/fake/fake_files.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/sync_reset.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "sync/flush.h"
#include "sync/queue_files.h"
#include "sync/sync_state.h"

namespace velm::sync {
namespace {

namespace fs = std::filesystem;
using platform::FaultyFileSystem;
using testing::Reply;
using testing::TestBackend;

const std::string kToken = "tok.SECRET-0123456789abcdef";

std::vector<std::string> names(const fs::path& dir) { return testing::sorted_file_names(dir); }

class FlushTest : public ::testing::Test {
 protected:
  // Queues one block of `session` with `shot_count` shots and one usage row of each kind.
  void queue(const std::string& session, uint32_t seq, size_t shot_count = 1, bool usage = true) {
    std::vector<capture::PendingShot> shots;
    for (size_t i = 0; i < shot_count; ++i) {
      capture::PendingShot s;
      std::string bytes = "webp:" + session + "-" + std::to_string(seq) + "-" + std::to_string(i);
      s.webp.assign(bytes.begin(), bytes.end());
      s.monitor_index = static_cast<uint32_t>(i);
      s.taken_at = UtcTime(std::chrono::seconds(1'750'000'000 + seq));
      shots.push_back(std::move(s));
    }
    Json block = Json{{"blockStart", "2025-06-15T15:00:00.000Z"}, {"sequenceNo", seq}};
    UsagePairs apps, urls;
    if (usage) {
      apps = {{"Code", 10}};
      urls = {{"example.com", 5}};
    }
    ASSERT_TRUE(write_queued_block(dir(), session, seq, false, block, shots, apps, urls));
  }
  void write(const std::string& name, const std::string& text) { ASSERT_TRUE(write_file(dir() / name, text)); }
  Status flush(bool keep_on_404 = false, const std::string& token = kToken) {
    return flush_queue(dir(), backend_.origin(), token, 20, keep_on_404);
  }
  const fs::path& dir() { return dir_.path(); }
  // "session-seq" of each activity post, in order.
  std::vector<std::string> posted(const std::string& token = "") {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests("/sync/activity")) {
      if (!token.empty() && r.header("Authorization") != "Bearer " + token) continue;
      auto body = Json::parse(r.body);
      const Json& b = body["blocks"][0];
      out.push_back(body["sessionId"].get<std::string>() + "-" +
                    (b.is_object() ? std::to_string(b["sequenceNo"].get<int>()) : std::string("null")));
    }
    return out;
  }

  testing::ScopedCaptureReset capture_reset_;
  testing::ScopedSyncReset sync_reset_;
  testing::ScopedTimeoutScale fast_{50};  // a 20 s time-out lasts 1 s
  testing::TempDir dir_;
  TestBackend backend_;
};

TEST_F(FlushTest, DrainsBlocksShotsAndUsageInSequenceOrder) {
  for (uint32_t seq : {10u, 2u, 9u, 1u}) queue("s", seq);
  queue("t", 3, 2);
  ASSERT_TRUE(flush());
  EXPECT_EQ(posted(), (std::vector<std::string>{"s-1", "s-2", "t-3", "s-9", "s-10"}));
  EXPECT_TRUE(names(dir()).empty());
  EXPECT_FALSE(current_upload());

  // Per block: activity, then per shot presign, upload, confirm, then both usage posts.
  auto reqs = backend_.requests();
  std::vector<std::string> first_block;
  for (size_t i = 0; i < 6; ++i) first_block.push_back(reqs[i].path);
  EXPECT_EQ(first_block, (std::vector<std::string>{"/sync/activity", "/screenshots/presign", "/upload",
                                                   "/screenshots/confirm", "/sync/app-usage", "/sync/url-usage"}));
  EXPECT_EQ(reqs[2].body, "webp:s-1-0");
  EXPECT_EQ(backend_.count("/upload"), 6u);
  auto confirms = backend_.requests("/screenshots/confirm");
  EXPECT_EQ(Json::parse(confirms[3].body)["sequenceNo"], 3);
  EXPECT_EQ(Json::parse(confirms[3].body)["monitorIndex"], 1);
  EXPECT_EQ(Json::parse(backend_.requests("/sync/app-usage")[0].body),
            Json::parse(R"({"apps":[{"appName":"Code","seconds":10}],"blockStart":"2025-06-15T15:00:00.000Z",)"
                        R"("sessionId":"s"})"));
}

TEST_F(FlushTest, SortKeysPutUnreadableOrSeqlessFilesLastAndDeleteUndecodableOnes) {
  write("block-a.json", R"({"sessionId":"a","seq":-1,"block":{"sequenceNo":-1}})");
  write("block-b.json", R"({"sessionId":"b","block":{"sequenceNo":0}})");  // no seq
  write("block-c.json", "{not json");
  write("block-d.json", R"({"sessionId":"d","seq":5,"block":{"sequenceNo":5}})");
  write("shot-c-0.webp", "orphan to be");
  write("notes.json", "{}");
  struct Case {
    const char* text;
    int64_t key;
  };
  const Case keys[] = {{R"({"seq":-1})", -1},
                       {R"({"seq":9223372036854775807})", INT64_MAX},
                       {R"({"seq":9223372036854775808})", INT64_MAX},
                       {R"({"seq":1.0})", INT64_MAX},
                       {R"({"seq":"1"})", INT64_MAX},
                       {R"({})", INT64_MAX},
                       {"x", INT64_MAX}};
  for (const auto& k : keys) {
    write("key.txt", k.text);
    EXPECT_EQ(block_file_seq(dir() / "key.txt"), k.key) << k.text;
  }
  EXPECT_EQ(block_file_seq(dir() / "missing.json"), INT64_MAX);
  fs::remove(dir() / "key.txt");

  ASSERT_TRUE(flush());
  auto order = posted();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], "a--1");
  EXPECT_EQ(order[1], "d-5");
  EXPECT_EQ(order[2], "b-0");
  EXPECT_EQ(names(dir()), (std::vector<std::string>{"notes.json", "shot-c-0.webp"}));
}

TEST_F(FlushTest, RefusalDeletesTheBlockAndItsShotsUnlessA404IsToBeKept) {
  struct Case {
    int status;
    bool keep_on_404;
    bool kept;
  };
  const Case cases[] = {{400, false, false}, {404, false, false}, {400, true, false}, {404, true, true}};
  for (const auto& c : cases) {
    backend_.reset();
    queue("s", 1, 2);
    queue("s", 2, 1);
    write("shot-s-1-9.webp", "not named by any block");
    backend_.queue_replies("/sync/activity", {Reply::answer(c.status)});
    ASSERT_TRUE(flush(c.keep_on_404)) << c.status;
    EXPECT_EQ(posted(), (std::vector<std::string>{"s-1", "s-2"})) << c.status;  // the pass goes on
    EXPECT_EQ(backend_.count("/upload"), 1u);  // only block 2's shot
    std::vector<std::string> left = {"shot-s-1-9.webp"};
    if (c.kept) left = {"block-s-1.json", "shot-s-1-0.webp", "shot-s-1-1.webp", "shot-s-1-9.webp"};
    EXPECT_EQ(names(dir()), left) << c.status << " " << c.keep_on_404;
    for (const auto& n : names(dir())) fs::remove(dir() / n);
  }
}

TEST_F(FlushTest, ServerErrorOrNoAnswerEndsThePassAndKeepsEverything) {
  auto app = std::make_shared<testing::RecordingApp>(dir());
  {
    std::lock_guard l(sync_shared.app_mutex);
    sync_shared.app = app;
  }
  struct Case {
    Reply reply;
    std::string error_prefix;
  };
  std::vector<Case> cases = {{Reply::answer(500), "server: 500 Internal Server Error"},
                             {Reply::answer(401), "server: 401 Unauthorized"},
                             {Reply::hang(), "network: "},
                             {Reply::drop(), "network: "},
                             {Reply::garbage(), "network: "}};
  queue("s", 1);
  queue("s", 2);
  auto before = names(dir());
  for (auto& c : cases) {
    backend_.reset();
    backend_.set_reply("/sync/activity", c.reply);
    auto st = flush();
    backend_.release_hangs();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind(c.error_prefix, 0), 0u) << st.error();
    EXPECT_EQ(posted(), std::vector<std::string>{"s-1"}) << st.error();  // block 2 waits too
    EXPECT_EQ(names(dir()), before);
    EXPECT_FALSE(current_upload());
    record_sync_result(st);
    std::lock_guard l(sync_shared.state_mutex);
    EXPECT_EQ(sync_shared.state.last_error, st.error());
  }
  for (const auto& e : app->events()) EXPECT_EQ(json_to_text(e.payload).find(kToken), std::string::npos);
}

TEST_F(FlushTest, AFailedScreenshotKeepsTheBlockForTheNextPass) {
  queue("s", 1, 2);
  queue("s", 2);
  backend_.queue_replies("/screenshots/presign", {Reply::presign(), Reply::answer(500, "{}")});
  auto st = flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "screenshot upload failed");
  EXPECT_EQ(names(dir()), (std::vector<std::string>{"block-s-1.json", "block-s-2.json", "shot-s-1-1.webp",
                                                    "shot-s-2-0.webp"}));
  EXPECT_EQ(backend_.count("/sync/app-usage"), 0u);

  backend_.reset();
  ASSERT_TRUE(flush());
  EXPECT_EQ(posted(), (std::vector<std::string>{"s-1", "s-2"}));  // block 1 is posted again
  auto uploads = backend_.requests("/upload");
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].body, "webp:s-1-1");  // only the shot still on disk
  EXPECT_TRUE(names(dir()).empty());
}

TEST_F(FlushTest, UsagePostFailuresKeepTheBlock) {
  queue("s", 1);
  backend_.queue_replies("/sync/app-usage", {Reply::answer(503)});
  auto st = flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "app-usage sync failed");
  EXPECT_EQ(names(dir()), std::vector<std::string>{"block-s-1.json"});  // the shot went up

  backend_.queue_replies("/sync/url-usage", {Reply::hang()});
  st = flush();
  backend_.release_hangs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "url-usage sync failed");
  EXPECT_EQ(names(dir()), std::vector<std::string>{"block-s-1.json"});

  ASSERT_TRUE(flush());
  EXPECT_EQ(backend_.count("/sync/app-usage"), 3u);  // repeated after the URL post failed
  EXPECT_EQ(backend_.count("/upload"), 1u);
  EXPECT_TRUE(names(dir()).empty());
}

TEST_F(FlushTest, UnusableUploadAnswersLoseNothing) {
  TestBackend elsewhere;
  std::vector<Reply> replies = {Reply::garbage(),
                                Reply::html(),
                                Reply::answer(200, R"({"r2Key":"k"})"),
                                Reply::redirect(elsewhere.origin() + "/screenshots/presign"),
                                Reply::huge_body(),
                                Reply::hang_body()};
  queue("s", 1);
  auto before = names(dir());
  for (auto& r : replies) {
    backend_.reset();
    backend_.set_reply("/screenshots/presign", r);
    auto st = flush();
    backend_.release_hangs();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "screenshot upload failed");
    EXPECT_EQ(names(dir()), before);
    EXPECT_EQ(backend_.count("/upload"), 0u);
  }
  backend_.reset();
  backend_.set_reply("/upload", Reply::redirect(elsewhere.origin() + "/upload", 307));
  EXPECT_FALSE(flush());
  EXPECT_EQ(names(dir()), before);
  EXPECT_TRUE(elsewhere.requests().empty());

  backend_.reset();
  ASSERT_TRUE(flush());
  EXPECT_TRUE(names(dir()).empty());
}

TEST_F(FlushTest, OverlappingPassesLoseNothingAndPostNoBlockTwiceInAPass) {
  const uint32_t kBlocks = 40;
  for (uint32_t seq = 1; seq <= kBlocks; ++seq) queue("s", seq);
  Status a, b;
  std::thread other([&] { b = flush(false, kToken + "B"); });
  a = flush(false, kToken + "A");
  other.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_TRUE(names(dir()).empty());

  std::set<std::string> delivered;
  for (const std::string& token : {kToken + "A", kToken + "B"}) {
    auto mine = posted(token);
    std::set<std::string> unique(mine.begin(), mine.end());
    EXPECT_EQ(unique.size(), mine.size()) << "a pass posted a block twice";
    delivered.insert(unique.begin(), unique.end());
  }
  EXPECT_EQ(delivered.size(), kBlocks);
  std::set<std::string> uploaded;
  for (const auto& r : backend_.requests("/upload")) uploaded.insert(r.body);
  EXPECT_EQ(uploaded.size(), kBlocks);  // every image reached storage at least once
}

TEST_F(FlushTest, UnreadableBlockFilesAreSkippedAndKept) {
  queue("s", 1);
  queue("s", 2);
  queue("s", 3);
  platform::ScopedFaultyFiles faults;
  faults->fail(FaultyFileSystem::Op::Read, [](const fs::path& p) { return p.filename() == "block-s-2.json"; });
  write("block-u-1.json", "{\"seq\":1,\"sessionId\":\"\xff\"}");  // not UTF-8: kept, like an unreadable file
  EXPECT_EQ(block_file_seq(dir() / "block-u-1.json"), INT64_MAX);
  ASSERT_TRUE(flush());
  EXPECT_EQ(posted(), (std::vector<std::string>{"s-1", "s-3"}));
  EXPECT_EQ(names(dir()), (std::vector<std::string>{"block-s-2.json", "block-u-1.json", "shot-s-2-0.webp"}));
}

TEST_F(FlushTest, ShotEntriesNameOnlyFilesInsideTheQueue) {
  testing::TempDir outside_dir;
  fs::path queue_dir = outside_dir.path() / "queue";
  fs::create_directories(queue_dir);
  ASSERT_TRUE(write_file(outside_dir.path() / "secret.webp", std::string("private")));
  std::string block = R"({"sessionId":"s","seq":1,"block":{"sequenceNo":1},"shots":[)"
                      R"({"file":"../secret.webp","monitorIndex":0,"takenAt":"t"},)"
                      R"({"file":")" + (outside_dir.path() / "secret.webp").string() +
                      R"(","monitorIndex":0,"takenAt":"t"},)"
                      R"({"file":"gone.webp","monitorIndex":0,"takenAt":"t"},)"
                      R"({"file":"here.webp","monitorIndex":1,"takenAt":"t"}]})";
  ASSERT_TRUE(write_file(queue_dir / "block-s-1.json", block));
  ASSERT_TRUE(write_file(queue_dir / "here.webp", std::string("img")));
  ASSERT_TRUE(flush_queue(queue_dir, backend_.origin(), kToken, 20, false));
  auto uploads = backend_.requests("/upload");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, "img");
  EXPECT_EQ(backend_.count("/sync/app-usage"), 0u);  // no blockStart: no usage posts
  EXPECT_TRUE(names(queue_dir).empty());
  EXPECT_TRUE(fs::exists(outside_dir.path() / "secret.webp"));

  // A refusal deletes only what lies inside the queue, too.
  ASSERT_TRUE(write_file(queue_dir / "block-s-1.json", block));
  backend_.set_reply("/sync/activity", Reply::answer(400));
  ASSERT_TRUE(flush_queue(queue_dir, backend_.origin(), kToken, 20, false));
  EXPECT_TRUE(fs::exists(outside_dir.path() / "secret.webp"));
}

TEST_F(FlushTest, CurrentUploadNamesTheBlockInFlightOnly) {
  queue("s", 5);
  backend_.queue_replies("/sync/activity", {Reply::hang()});
  Status st;
  std::thread pass([&] { st = flush(); });
  while (backend_.count("/sync/activity") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(current_upload(), std::make_pair(std::string("s"), uint32_t{5}));
  pass.join();  // the post times out
  EXPECT_FALSE(st);
  EXPECT_FALSE(current_upload());
  backend_.release_hangs();
  ASSERT_TRUE(flush());
  EXPECT_FALSE(current_upload());
}

TEST_F(FlushTest, MissingOrEmptyQueueSendsNothing) {
  EXPECT_TRUE(flush_queue(dir() / "missing", backend_.origin(), kToken, 20, false));
  EXPECT_TRUE(flush());
  EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(FlushTest, FlushNowWithAnotherBackendSendsNothingAndCounts) {
  auto app = std::make_shared<testing::RecordingApp>(dir());
  EXPECT_EQ(flush_now(app, kToken, backend_.origin()), 0u);  // no account yet
  capture::set_account_from_token(kToken);
  auto queue_dir = capture::account_queue_dir(app);
  ASSERT_TRUE(queue_dir);
  fs::create_directories(*queue_dir);
  ASSERT_TRUE(write_file(*queue_dir / "block-s-1.json", std::string(R"({"seq":1})")));
  ASSERT_TRUE(write_file(*queue_dir / "block-s-2.json", std::string(R"({"seq":2})")));
  EXPECT_EQ(flush_now(app, kToken, backend_.origin()), 2u);  // a loopback test port is not an allowed origin
  EXPECT_TRUE(backend_.requests().empty());
}

}  // namespace
}  // namespace velm::sync
