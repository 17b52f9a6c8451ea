#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "capture/account.h"
#include "capture/handoff.h"
#include "capture_fixture.h"
#include "platform/fake/fake_files.h"
#include "support/sync_reset.h"
#include "support/temp_dir.h"
#include "support/test_backend.h"
#include "sync/queue_files.h"
#include "sync/sync_state.h"
#include "sync/sync_thread.h"

namespace velm::capture {
namespace {

namespace fs = std::filesystem;
using testing::Reply;

class HandOffTest : public CaptureWorld {
 protected:
  HandOffTest() {
    sync::store_sync_app(app);
    set_account_from_token("token-1");
    queue_ = *account_queue_dir(app);
    fs::create_directories(queue_);
    app->clear();
  }

  // A sealed block of session "s" with two screenshots and some usage.
  SealedBlock sealed(uint32_t seq, size_t shots = 2, bool usage = true) {
    SealedBlock b;
    b.record.blockStart = "2025-06-15T15:06:40.000Z";
    b.record.blockEnd = "2025-06-15T15:16:40.000Z";
    b.record.sequenceNo = seq;
    b.record.prevHash = "GENESIS";
    b.record.hash = std::string(64, 'a');
    for (size_t i = 0; i < shots; ++i)
      b.shots.push_back(PendingShot{Bytes(10 + i, uint8_t('0' + i)), clock_->utc_now(), static_cast<uint32_t>(i)});
    if (usage) {
      b.app_usage = {{"Editor", 500}};
      b.url_usage = {{"example.com", 100}};
    }
    b.session_id = "s";
    b.backend = backend_.origin();
    b.token = "token-1";
    b.blur = true;
    b.seq = seq;
    b.queue_dir = queue_;
    return b;
  }
  sync::SyncState state() {
    std::lock_guard l(sync::sync_shared.state_mutex);
    return sync::sync_shared.state;
  }
  void set_failures(uint32_t failures, int64_t gate) {
    std::lock_guard l(sync::sync_shared.state_mutex);
    sync::sync_shared.state.failures = failures;
    sync::sync_shared.state.next_retry_at = gate;
    sync::sync_shared.state.last_error = "earlier";
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) out.push_back(r.path);
    return out;
  }
  Json block_file(const std::string& name) { return *parse_json(*read_text_file(queue_ / name)); }
  std::vector<std::string> files() { return testing::sorted_file_names(queue_); }

  testing::ScopedSyncReset sync_reset_;
  testing::ScopedTimeoutScale fast_{50};
  testing::TestBackend backend_;
  fs::path queue_;
};

TEST_F(HandOffTest, AcceptedBlockIsFollowedByItsShotsAndUsageThenTheQueueDrains) {
  // A block that waited in the queue from earlier.
  ASSERT_TRUE(sync::write_queued_block(queue_, "s", 0, false, Json{{"sequenceNo", 0}}, {}, {}, {}));
  hand_off_block(sealed(1), false);

  EXPECT_EQ(paths(), (std::vector<std::string>{"/sync/activity", "/screenshots/presign", "/upload",
                                               "/screenshots/confirm", "/screenshots/presign", "/upload",
                                               "/screenshots/confirm", "/sync/app-usage", "/sync/url-usage",
                                               "/sync/activity"}));
  auto first = parse_json(backend_.requests("/sync/activity")[0].body);
  EXPECT_EQ((*first)["blocks"][0]["sequenceNo"], 1);
  auto confirm = parse_json(backend_.requests("/screenshots/confirm")[1].body);
  EXPECT_EQ((*confirm)["sequenceNo"], 1);
  EXPECT_EQ((*confirm)["monitorIndex"], 1);
  EXPECT_EQ((*confirm)["blurred"], true);
  EXPECT_EQ((*confirm)["takenAt"], format_rfc3339(clock_->utc_now()));
  EXPECT_EQ(backend_.requests("/upload")[1].body, std::string(11, '1'));
  auto urls = parse_json(backend_.requests("/sync/url-usage")[0].body);
  EXPECT_EQ((*urls)["blockStart"], "2025-06-15T15:06:40.000Z");
  EXPECT_EQ((*urls)["urls"][0]["domain"], "example.com");

  EXPECT_TRUE(files().empty());  // nothing stored for the sent block; the old one drained
  EXPECT_EQ(state().failures, 0u);
  EXPECT_TRUE(state().last_synced_at.has_value());
}

TEST_F(HandOffTest, FailuresAfterAnAcceptedSendHaveNoEffect) {
  backend_.set_reply("/screenshots/presign", Reply::answer(500));
  backend_.set_reply("/sync/app-usage", Reply::answer(500));
  set_failures(3, 0);
  hand_off_block(sealed(1), false);
  EXPECT_EQ(backend_.count("/screenshots/presign"), 2u);  // each tried once, not retried
  EXPECT_EQ(backend_.count("/upload"), 0u);
  EXPECT_EQ(backend_.count("/sync/url-usage"), 1u);
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(state().failures, 0u);
  EXPECT_FALSE(state().last_error.has_value());
}

TEST_F(HandOffTest, RefusedSendQueuesShotFilesThenTheBlockFileAndRecordsOffline) {
  backend_.set_reply("/sync/activity", Reply::answer(503));
  std::vector<std::string> writes;
  {
    platform::ScopedFaultyFiles watch;  // fails nothing, sees every write
    watch->fail(platform::FaultyFileSystem::Op::Write, [&](const fs::path& p) {
      writes.push_back(p.filename().string());
      return false;
    });
    hand_off_block(sealed(4), false);
  }
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0], "shot-s-4-0.webp");
  EXPECT_EQ(writes[1], "shot-s-4-1.webp");
  EXPECT_NE(writes[2].find("block-s-4.json"), std::string::npos);  // the block file comes last
  EXPECT_EQ(paths(), std::vector<std::string>{"/sync/activity"});
  EXPECT_EQ(files(), (std::vector<std::string>{"block-s-4.json", "shot-s-4-0.webp", "shot-s-4-1.webp"}));
  Json f = block_file("block-s-4.json");
  EXPECT_EQ(f["shots"][0]["file"], "shot-s-4-0.webp");
  EXPECT_EQ(f["shots"][1]["monitorIndex"], 1);
  EXPECT_EQ(f["block"]["sequenceNo"], 4);
  EXPECT_EQ(f["appUsage"][0]["appName"], "Editor");
  EXPECT_EQ(*read_file_bytes(queue_ / "shot-s-4-1.webp"), Bytes(11, uint8_t('1')));

  auto s = state();
  EXPECT_EQ(s.failures, 1u);
  EXPECT_EQ(s.last_error, "offline");
  EXPECT_GE(s.next_retry_at - unix_secs(clock_->utc_now()), 24);
  auto events = app->payloads(sync::kSyncStateEvent);
  ASSERT_EQ(events.size(), 2u);  // after the write, and with the failure
  EXPECT_EQ(events[0]["pending"], 1);
  EXPECT_EQ(events[1]["online"], false);
  EXPECT_EQ(events[1]["lastError"], "offline");
}

TEST_F(HandOffTest, LastBlockIsQueuedWithoutAnyRequestAndOpensTheGate) {
  set_failures(2, unix_secs(clock_->utc_now()) + 300);
  hand_off_block(sealed(7, 0, false), true);
  EXPECT_TRUE(backend_.requests().empty());
  EXPECT_EQ(files(), std::vector<std::string>{"block-s-7.json"});
  Json f = block_file("block-s-7.json");
  EXPECT_EQ(f["shots"], Json::array());
  EXPECT_EQ(f["appUsage"], Json::array());
  EXPECT_EQ(f["urlUsage"], Json::array());
  auto s = state();
  EXPECT_EQ(s.next_retry_at, 0);
  EXPECT_EQ(s.failures, 2u);  // no result recorded
  EXPECT_EQ(s.last_error, "earlier");
  EXPECT_EQ(app->payloads(sync::kSyncStateEvent).size(), 1u);
}

TEST_F(HandOffTest, ShotThatCannotBeWrittenIsLeftOutAndItsPositionNotReused) {
  platform::ScopedFaultyFiles faults;
  faults->fail(platform::FaultyFileSystem::Op::Write, [&](const fs::path& p) { return p == queue_ / "shot-s-2-1.webp"; });
  hand_off_block(sealed(2, 3), true);
  EXPECT_EQ(files(), (std::vector<std::string>{"block-s-2.json", "shot-s-2-0.webp", "shot-s-2-2.webp"}));
  Json f = block_file("block-s-2.json");
  ASSERT_EQ(f["shots"].size(), 2u);
  EXPECT_EQ(f["shots"][0]["file"], "shot-s-2-0.webp");
  EXPECT_EQ(f["shots"][1]["file"], "shot-s-2-2.webp");
  EXPECT_EQ(f["shots"][1]["monitorIndex"], 2);
}

// The session that sealed the block was stopped, or replaced by one of another
// account, while its direct send was in flight: the block still lands in the
// queue it was sealed with.
TEST_F(HandOffTest, FailedSendOfAStoppedOrReplacedSessionStillQueuesInTheSealsDirectory) {
  backend_.set_reply("/sync/activity", Reply::answer(503));
  hand_off_block(sealed(1), false);  // no session at all
  EXPECT_TRUE(fs::exists(queue_ / "block-s-1.json"));

  auto other = args("other-session");
  other.token = "token-of-someone-else";
  ASSERT_TRUE(begin_capture(app, other).ok());
  const fs::path other_queue = *account_queue_dir(app);
  ASSERT_NE(other_queue, queue_);
  hand_off_block(sealed(2), false);
  EXPECT_TRUE(fs::exists(queue_ / "block-s-2.json"));
  EXPECT_TRUE(fs::exists(queue_ / "shot-s-2-1.webp"));
  EXPECT_FALSE(fs::exists(other_queue / "block-s-2.json"));
}

}  // namespace
}  // namespace velm::capture
