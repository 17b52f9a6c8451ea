#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "platform/fake/fake_clock.h"
#include "platform/files.h"
#include "platform/random.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/sync_reset.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"

namespace velm::sync {
namespace {

using testing::RecordingApp;

const std::string kDev(capture::kDevBackendOrigin);
const std::string kProd(capture::kProdBackendOrigin);

class SyncStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<RecordingApp>(dir_.path());
    std::lock_guard l(sync_shared.app_mutex);
    sync_shared.app = app_;
  }
  SyncState state() {
    std::lock_guard l(sync_shared.state_mutex);
    return sync_shared.state;
  }
  void set_state(SyncState s) {
    std::lock_guard l(sync_shared.state_mutex);
    sync_shared.state = std::move(s);
  }
  std::vector<Json> events() { return app_->payloads(kSyncStateEvent); }

  testing::ScopedCaptureReset capture_reset_;
  testing::ScopedSyncReset sync_reset_;
  platform::ScopedFakeClock clock_;  // 1'750'000'000 s: 2025-06-15T15:06:40Z
  testing::TempDir dir_;
  std::shared_ptr<RecordingApp> app_;
};

TEST_F(SyncStateTest, EmptyTokenIsAcceptedWithAnyBackendAndClearsTheAccount) {
  capture::set_account_from_token("someone");
  ASSERT_TRUE(set_sync_auth("", "ftp://anything at all"));
  EXPECT_EQ(state().token, "");
  EXPECT_EQ(state().backend, "ftp://anything at all");
  EXPECT_FALSE(capture::current_account_key());
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0]["pending"], 0);
}

TEST_F(SyncStateTest, BackendsOtherThanTheTwoOriginsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(set_sync_auth("first", kDev));
  auto key = capture::current_account_key();
  SyncState before = state();
  before.failures = 2;
  before.next_retry_at = 99;
  set_state(before);
  app_->clear();

  std::string dev_https = "https" + kDev.substr(4);
  std::string dev_upper = kDev;
  for (char& c : dev_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& backend : {kProd + "/", dev_https, dev_upper, std::string(""), kProd + " "}) {
    auto st = set_sync_auth("second", backend);
    ASSERT_FALSE(st) << backend;
    EXPECT_EQ(st.error(), "backend not allowed");
    // A token of blanks is not empty: the check applies.
    EXPECT_FALSE(set_sync_auth(" ", backend)) << backend;
  }
  EXPECT_EQ(state().token, "first");
  EXPECT_EQ(state().failures, 2u);
  EXPECT_EQ(state().next_retry_at, 99);
  EXPECT_EQ(capture::current_account_key(), key);
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncStateTest, NewCredentialsClearTheGateButKeepTheLastOutcome) {
  record_sync_result({});
  std::string synced = *state().last_synced_at;
  clock_->advance(std::chrono::seconds(5));
  for (const char* e : {"offline", "network: a", "server: 500 Internal Server Error"})
    record_sync_result(make_error(e));
  ASSERT_EQ(state().failures, 3u);

  ASSERT_TRUE(set_sync_auth("tok", kProd));
  SyncState s = state();
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.next_retry_at, 0);
  EXPECT_EQ(s.last_error, "server: 500 Internal Server Error");
  EXPECT_EQ(s.last_synced_at, synced);
  EXPECT_EQ(capture::current_account_key(), capture::derive_account_key("tok"));
  Json last = events().back();
  EXPECT_EQ(last["online"], true);
  EXPECT_EQ(last["lastError"], "server: 500 Internal Server Error");
}

TEST_F(SyncStateTest, BackoffDelayBoundsPerFailureCount) {
  const double top = std::nextafter(1.2, 0.0);
  struct Case {
    uint32_t failures;
    int64_t low, high;
  };
  const Case cases[] = {{1, 24, 35},   {2, 48, 71},   {3, 96, 143},   {4, 192, 287},
                        {5, 240, 359}, {6, 240, 359}, {64, 240, 359}, {65, 240, 359},
                        {70, 240, 359}, {std::numeric_limits<uint32_t>::max(), 240, 359}};
  for (const auto& c : cases) {
    EXPECT_EQ(backoff_delay_secs(c.failures, 0.8), c.low) << c.failures;
    EXPECT_EQ(backoff_delay_secs(c.failures, top), c.high) << c.failures;
  }
  EXPECT_EQ(backoff_delay_secs(1, std::nan("")), 0);
  EXPECT_EQ(backoff_delay_secs(1, 1e300), std::numeric_limits<int64_t>::max());
}

TEST_F(SyncStateTest, FailuresFollowTheSeededBackoffSequence) {
  const int64_t now = 1'750'000'000;
  platform::seed_thread_random(20261216);
  std::vector<int64_t> got;
  for (int i = 0; i < 8; ++i) {
    record_sync_result(make_error("offline"));
    got.push_back(state().next_retry_at - now);
  }
  platform::seed_thread_random(20261216);
  for (uint32_t n = 1; n <= 8; ++n) {
    double factor = platform::random_real(0.8, 1.2);
    double base = std::min(30.0 * std::pow(2.0, n - 1), 300.0);
    EXPECT_EQ(got[n - 1], static_cast<int64_t>(base * factor)) << n;
  }
  EXPECT_EQ(state().failures, 8u);
  EXPECT_EQ(state().last_error, "offline");
  EXPECT_EQ(events().back()["online"], false);
}

TEST_F(SyncStateTest, FailureCountSaturates) {
  SyncState s;
  s.failures = std::numeric_limits<uint32_t>::max() - 1;
  set_state(s);
  for (int i = 0; i < 3; ++i) record_sync_result(make_error("offline"));
  EXPECT_EQ(state().failures, std::numeric_limits<uint32_t>::max());
  int64_t delay = state().next_retry_at - 1'750'000'000;
  EXPECT_GE(delay, 240);
  EXPECT_LE(delay, 359);
}

TEST_F(SyncStateTest, SuccessClearsErrorAndGateAndStampsMilliseconds) {
  record_sync_result(make_error("offline"));
  record_sync_result({});
  SyncState s = state();
  EXPECT_EQ(s.failures, 0u);
  EXPECT_EQ(s.next_retry_at, 0);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.last_synced_at, "2025-06-15T15:06:40.000Z");  // a whole second keeps its three digits
  Json last = events().back();
  EXPECT_TRUE(last["lastError"].is_null());
  EXPECT_EQ(last["lastSyncedAt"], "2025-06-15T15:06:40.000Z");
}

TEST_F(SyncStateTest, ClearRetryGateKeepsFailuresAndSendsNothing) {
  record_sync_result(make_error("offline"));
  record_sync_result(make_error("server: 502 Bad Gateway"));
  app_->clear();
  clear_retry_gate();
  SyncState s = state();
  EXPECT_EQ(s.next_retry_at, 0);
  EXPECT_EQ(s.failures, 2u);
  EXPECT_EQ(s.last_error, "server: 502 Bad Gateway");
  EXPECT_TRUE(events().empty());
}

TEST_F(SyncStateTest, PayloadIsWrittenInFieldOrder) {
  EXPECT_EQ(serialize_sync_state({}), R"({"pending":0,"lastSyncedAt":null,"online":true,"lastError":null})");
  EXPECT_EQ(serialize_sync_state({12, "2025-06-15T15:06:40.123Z", false, "say \"hi\""}),
            R"({"pending":12,"lastSyncedAt":"2025-06-15T15:06:40.123Z","online":false,"lastError":"say \"hi\""})");
  emit_sync_state();
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].text, R"({"pending":0,"lastSyncedAt":null,"online":true,"lastError":null})")
      << "the event keeps the field order on the wire";
}

TEST_F(SyncStateTest, EventCountsTheAccountsWaitingBlockFiles) {
  ASSERT_TRUE(set_sync_auth("tok", kDev));
  auto dir = sync_queue_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, dir_.path() / "users" / capture::derive_account_key("tok") / "queue");
  ASSERT_TRUE(create_dir_all(*dir));
  for (const char* name : {"block-s-1.json", "block-s-2.json", "shot-s-1-0.webp"})
    ASSERT_TRUE(write_file(*dir / name, std::string("{}")));
  app_->clear();
  emit_sync_state();
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0], Json::parse(R"({"pending":2,"lastSyncedAt":null,"online":true,"lastError":null})"));
}

TEST_F(SyncStateTest, NothingIsEmittedBeforeTheSyncThreadStoresAHandle) {
  {
    std::lock_guard l(sync_shared.app_mutex);
    sync_shared.app.reset();
  }
  ASSERT_TRUE(set_sync_auth("tok", kDev));
  record_sync_result(make_error("offline"));
  emit_sync_state();
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(sync_queue_dir());
  EXPECT_EQ(state().failures, 1u);  // the state moves all the same
}

}  // namespace
}  // namespace velm::sync
