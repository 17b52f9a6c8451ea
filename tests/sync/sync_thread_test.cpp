#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_files.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/sync_reset.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "sync/sync_state.h"
#include "sync/sync_thread.h"

namespace velm::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingApp;

const std::string kDev(capture::kDevBackendOrigin);

struct FlushCall {
  fs::path dir;
  std::string backend;
  std::string token;
  int64_t timeout;
  bool keep_on_404;
};

// The flush the pass runs, replaced by one that records its arguments and
// answers what the test asks, per directory.
std::vector<FlushCall> g_calls;
std::map<fs::path, std::string> g_fail;  // directory -> error text

Status recording_flush(const fs::path& dir, const std::string& backend, const std::string& token, int64_t timeout,
                       bool keep_on_404) {
  g_calls.push_back({dir, backend, token, timeout, keep_on_404});
  auto it = g_fail.find(dir);
  if (it != g_fail.end()) return make_error(it->second);
  return {};
}

class SyncPassTest : public ::testing::Test {
 protected:
  SyncPassTest() {
    g_calls.clear();
    g_fail.clear();
    // The wall clock agrees with the file system's stamps (the sweep compares them).
    clock_->jump_wall(std::chrono::system_clock::now() - clock_->utc_now());
    store_sync_app(app_);
    EXPECT_TRUE(set_sync_auth("token-1", kDev));
    queue_ = *capture::account_queue_dir(app_);
    fs::create_directories(queue_);
    sync_pass_seams.flush_queue = &recording_flush;
    app_->clear();
  }
  ~SyncPassTest() override { sync_pass_seams = SyncPassSeams{}; }

  SyncState state() {
    std::lock_guard l(sync_shared.state_mutex);
    return sync_shared.state;
  }
  int64_t now() { return unix_secs(clock_->utc_now()); }
  void put(const fs::path& p, const std::string& text = "{}") { std::ofstream(p, std::ios::binary) << text; }
  // Sets the file's modification time `age` before the program's wall clock.
  void age(const fs::path& p, std::chrono::seconds age) {
    auto when = std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->utc_now() - age);
    fs::last_write_time(p, std::chrono::file_clock::from_sys(when));
  }
  fs::path legacy() { return dir_.path() / "queue"; }

  testing::ScopedCaptureReset capture_reset_;
  testing::ScopedSyncReset sync_reset_;
  platform::ScopedFakeClock clock_;
  testing::TempDir dir_;
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>(dir_.path());
  fs::path queue_;
};

TEST_F(SyncPassTest, MarkAccountOnceIsTrueOnlyWhenTheKeyChanges) {
  std::mutex m;
  std::optional<std::string> cell;
  EXPECT_TRUE(mark_account_once(m, cell, "a"));
  EXPECT_FALSE(mark_account_once(m, cell, "a"));
  EXPECT_TRUE(mark_account_once(m, cell, "b"));
  EXPECT_TRUE(mark_account_once(m, cell, "a"));
  EXPECT_EQ(cell, "a");
}

TEST_F(SyncPassTest, NothingToSendNoAccountOrNoCredentialsMeansNoFlushAndNoEvent) {
  sync_pass(app_);  // empty queue
  EXPECT_TRUE(g_calls.empty());

  put(queue_ / "block-s-0.json");
  capture::set_account_from_token("   ");  // nobody signed in
  sync_pass(app_);
  EXPECT_TRUE(g_calls.empty());

  // An account, but no token or no backend to send with.
  capture::set_account_from_token("token-1");
  {
    std::lock_guard l(sync_shared.state_mutex);
    sync_shared.state.token.clear();
  }
  sync_pass(app_);
  EXPECT_TRUE(g_calls.empty());
  {
    std::lock_guard l(sync_shared.state_mutex);
    sync_shared.state.token = "token-1";
    sync_shared.state.backend.clear();
  }
  sync_pass(app_);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(app_->payloads(kSyncStateEvent).empty());
  EXPECT_TRUE(fs::exists(queue_ / "block-s-0.json"));
}

TEST_F(SyncPassTest, EmptyTokenFromTheUiStopsFlushingAndKeepsTheQueue) {
  put(queue_ / "block-s-0.json");
  ASSERT_TRUE(set_sync_auth("", ""));
  capture::set_account_from_token("token-1");  // a session of this account left files behind
  for (int i = 0; i < 3; ++i) sync_pass(app_);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(fs::exists(queue_ / "block-s-0.json"));
}

TEST_F(SyncPassTest, AfterAFailureThePassWaitsForTheGateThenFlushesWithTheShortTimeOut) {
  put(queue_ / "block-s-0.json");
  g_fail[queue_] = "server: 503 Service Unavailable";
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].timeout, 60);  // no failure before this pass
  EXPECT_EQ(g_calls[0].dir, queue_);
  EXPECT_EQ(g_calls[0].backend, kDev);
  EXPECT_EQ(g_calls[0].token, "token-1");
  EXPECT_FALSE(g_calls[0].keep_on_404);
  auto s = state();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.last_error, "server: 503 Service Unavailable");
  ASSERT_GE(s.next_retry_at - now(), 24);
  ASSERT_LE(s.next_retry_at - now(), 35);
  EXPECT_EQ(app_->payloads(kSyncStateEvent).back()["online"], false);

  // The thread wakes every 5 s; until the gate only the count is looked at.
  while (now() + 5 < s.next_retry_at) {
    clock_->advance(5s);
    sync_pass(app_);
  }
  EXPECT_EQ(g_calls.size(), 1u);
  clock_->advance(std::chrono::seconds(s.next_retry_at - now()));  // exactly at the gate
  g_fail.clear();
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[1].timeout, 20);
  EXPECT_EQ(state().failures, 0u);
  EXPECT_EQ(state().next_retry_at, 0);
  EXPECT_TRUE(state().last_synced_at.has_value());

  sync_pass(app_);  // healthy again: the long time-out
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2].timeout, 60);
}

TEST_F(SyncPassTest, OrphanSweepDeletesOldFutureAndUndatedUnnamedShotsOncePerAccount) {
  const std::string named_old = "shot-s-1-0.webp";
  put(queue_ / "block-s-1.json",
      R"({"seq":1,"sessionId":"s","shots":[{"file":")" + named_old + R"(","monitorIndex":0,"takenAt":"x"}]})");
  put(queue_ / "block-broken-2.json", R"({"shots":[{"file":"shot-broken-2-0.webp")");  // names nothing
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool kept;
  };
  const std::vector<Case> cases = {
      {named_old, 30 * 24h, true},                // named by a block file: whatever its age
      {"shot-a-0-0.webp", 8 * 24h, false},        // older than 7 days
      {"shot-a-1-0.webp", 6 * 24h, true},         // younger
      {"shot-a-2-0.webp", 604800s, true},         // exactly 7 days
      {"shot-a-3-0.webp", 604801s, false},
      {"shot-a-4-0.webp", -1h, false},            // dated in the future
      {"shot-broken-2-0.webp", 8 * 24h, false},   // its block file cannot be parsed
      {"notes-0.webp", 30 * 24h, true},           // not a shot file
      {"shot-a-5-0.webp.part", 30 * 24h, true},   // not a shot file either
      {"tmp-block-s-7.json.part", 8 * 24h, false},  // an old half-written block file
      {"tmp-block-s-8.json.part", 1h, true},        // one that may still be being written
      {"chain-s.json.tmp", 8 * 24h, false},         // an old half-written chain head
  };
  for (const auto& c : cases) {
    put(queue_ / c.name, "webp");
    age(queue_ / c.name, c.age);
  }
  g_fail[queue_] = "offline";  // the sweep does not depend on the flush
  sync_pass(app_);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(queue_ / c.name), c.kept) << c.name;

  // Not again for the same account: the 6-day file, now 9 days old, stays.
  clock_->advance(3 * 24h);
  sync_pass(app_);
  EXPECT_TRUE(fs::exists(queue_ / "shot-a-1-0.webp"));

  // Another account and back: the sweep runs again.
  capture::set_account_from_token("someone-else");
  sync_pass(app_);
  capture::set_account_from_token("token-1");
  sync_pass(app_);
  EXPECT_FALSE(fs::exists(queue_ / "shot-a-1-0.webp"));
  EXPECT_TRUE(fs::exists(queue_ / named_old));
}

TEST_F(SyncPassTest, SweepSkipsAnUnlistableDirectoryAndDeletesUndatedShots) {
  put(queue_ / "shot-a-0-0.webp", "webp");
  {
    platform::ScopedFaultyFiles files;
    files->fail(platform::FaultyFileSystem::Op::List, [&](const fs::path& p) { return p == queue_; });
    sync_pass(app_);  // the sweep of this account is used up
  }
  age(queue_ / "shot-a-0-0.webp", 30 * 24h);
  sync_pass(app_);
  EXPECT_TRUE(fs::exists(queue_ / "shot-a-0-0.webp"));

  // A file whose metadata cannot be read counts as an orphan to delete.
  struct Undated final : platform::FileSystem {
    Result<std::string> read_text_file(const fs::path& p) override { return platform::real_files().read_text_file(p); }
    Result<Bytes> read_file_bytes(const fs::path& p) override { return platform::real_files().read_file_bytes(p); }
    Status write_file(const fs::path& p, const void* d, size_t n) override {
      return platform::real_files().write_file(p, d, n);
    }
    Status create_dir_all(const fs::path& p) override { return platform::real_files().create_dir_all(p); }
    Status remove_file(const fs::path& p) override { return platform::real_files().remove_file(p); }
    Status rename_file(const fs::path& a, const fs::path& b) override {
      return platform::real_files().rename_file(a, b);
    }
    Result<std::vector<platform::DirEntry>> list_dir(const fs::path& p) override {
      auto out = platform::real_files().list_dir(p);
      if (out)
        for (auto& e : *out) e.modified.reset();
      return out;
    }
  } undated;
  platform::set_files(&undated);
  put(queue_ / "shot-b-0-0.webp", "webp");
  sweep_orphan_shots(queue_);
  platform::set_files(nullptr);
  EXPECT_FALSE(fs::exists(queue_ / "shot-b-0-0.webp"));
}

TEST_F(SyncPassTest, LegacyQueueIsDrainedWithKeepOn404AfterTheAccountQueueAndThenLeftAlone) {
  fs::create_directories(legacy());
  put(legacy() / "block-old-0.json");
  sync_pass(app_);  // the account queue is empty, the legacy queue is not
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].dir, queue_);
  EXPECT_FALSE(g_calls[0].keep_on_404);
  EXPECT_EQ(g_calls[1].dir, legacy());
  EXPECT_TRUE(g_calls[1].keep_on_404);
  EXPECT_EQ(g_calls[1].timeout, 60);
  EXPECT_EQ(state().failures, 0u);

  // Drained for this account: files that stay there (404s) are not retried.
  sync_pass(app_);
  EXPECT_EQ(g_calls.size(), 2u);
  put(queue_ / "block-s-0.json");
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 3u);
  EXPECT_EQ(g_calls[2].dir, queue_);

  // Another account finds it pending again.
  capture::set_account_from_token("someone-else");
  fs::create_directories(*capture::account_queue_dir(app_));
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 5u);
  EXPECT_EQ(g_calls[4].dir, legacy());
}

TEST_F(SyncPassTest, FailedLegacyDrainIsRecordedAndRetriedAfterTheGate) {
  fs::create_directories(legacy());
  put(legacy() / "block-old-0.json");
  g_fail[legacy()] = "network: connection refused";
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(state().last_error, "network: connection refused");
  EXPECT_EQ(state().failures, 1u);

  clock_->advance(std::chrono::seconds(state().next_retry_at - now()));
  g_fail.clear();
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 4u);
  EXPECT_EQ(g_calls[2].dir, queue_);
  EXPECT_EQ(g_calls[3].dir, legacy());
  EXPECT_EQ(g_calls[3].timeout, 20);
  EXPECT_EQ(state().failures, 0u);
}

TEST_F(SyncPassTest, FailingAccountFlushLeavesTheLegacyQueueAlone) {
  fs::create_directories(legacy());
  put(legacy() / "block-old-0.json");
  g_fail[queue_] = "server: 500 Internal Server Error";
  sync_pass(app_);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].dir, queue_);
  EXPECT_EQ(state().last_error, "server: 500 Internal Server Error");
}

// The real flush through the loopback backend: a legacy block the backend no
// longer knows (404) stays, the account's blocks are delivered.
TEST_F(SyncPassTest, RealFlushDeliversTheAccountQueueAndKeepsLegacy404s) {
  sync_pass_seams = SyncPassSeams{};
  testing::TestBackend backend;
  testing::ScopedTimeoutScale fast(50);
  {
    std::lock_guard l(sync_shared.state_mutex);
    sync_shared.state.backend = backend.origin();
  }
  put(queue_ / "block-s-0.json", R"({"seq":0,"sessionId":"s","block":{"sequenceNo":0}})");
  fs::create_directories(legacy());
  put(legacy() / "block-old-7.json", R"({"seq":7,"sessionId":"old","block":{"sequenceNo":7}})");
  backend.queue_replies("/sync/activity", {testing::Reply::answer(200), testing::Reply::answer(404)});
  sync_pass(app_);
  ASSERT_EQ(backend.count("/sync/activity"), 2u);
  EXPECT_FALSE(fs::exists(queue_ / "block-s-0.json"));
  EXPECT_TRUE(fs::exists(legacy() / "block-old-7.json"));
  EXPECT_EQ(state().failures, 0u);
  auto events = app_->payloads(kSyncStateEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["pending"], 0);
  sync_pass(app_);
  EXPECT_EQ(backend.count("/sync/activity"), 2u);
}

// An application handle whose data directory cannot be asked for without an
// exception: the pass fails, the loop does not.
struct ThrowingApp final : AppHandle {
  Status emit_event_text(const std::string&, const std::string&) override { return {}; }
  Result<fs::path> app_data_dir() override { throw std::runtime_error("shell gone"); }
};

TEST_F(SyncPassTest, ThreadRoundSleepsFiveSecondsThenRunsAPassWhoseFailureEndsOnlyItself) {
  auto throwing = std::make_shared<ThrowingApp>();
  const auto slept = clock_->slept();
  EXPECT_NO_THROW(sync_thread_round(throwing));
  EXPECT_NO_THROW(sync_thread_round(throwing));
  EXPECT_EQ(clock_->slept() - slept, 10s);

  put(queue_ / "block-s-0.json");
  sync_thread_round(app_);
  EXPECT_EQ(g_calls.size(), 1u);
}

}  // namespace
}  // namespace velm::sync
