#include <gtest/gtest.h>

#include <fstream>

#include "capture/account.h"
#include "capture/capture_state.h"
#include "capture/local_shots.h"
#include "platform/clock.h"
#include "platform/fake/fake_files.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"
#include "sync/flush.h"
#include "sync/queue_files.h"

namespace velm::capture {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;
using testing::TempDir;

TEST(PreviewName, ParsesFromTheRight) {
  struct Case {
    const char* name;
    std::optional<std::pair<int64_t, uint32_t>> want;
  };
  const Case cases[] = {
      {"s-12-m3.webp", {{12, 3}}},
      {"s-12-3.webp", {{12, 3}}},
      {"s-12-mm3.webp", {{12, 3}}},
      {"0b1d2c3e-aaaa-4bbb-8ccc-123456789012-1750000000123-m1.webp", {{1750000000123, 1}}},
      {"5.webp", {{5, 5}}},
      {"s--7-m0.webp", {{7, 0}}},  // the time part starts after the last "-"
      {"s-+7-m+2.webp", {{7, 2}}},
      {"s-x-m3.webp", std::nullopt},
      {"s-12-m3.WEBP", std::nullopt},
      {"s-12-m-3.webp", std::nullopt},
      {"s-12-m4294967296.webp", std::nullopt},
      {"s-99999999999999999999-m1.webp", std::nullopt},
      {".webp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_preview_name(c.name);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->taken_ms, c.want->first) << c.name;
      EXPECT_EQ(got->monitor_index, c.want->second) << c.name;
    }
  }
}

class LocalShotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<RecordingApp>(data_.path());
    set_account_from_token("token-of-alice");
    key_ = *current_account_key();
    shots_ = data_.path() / "users" / key_ / "shots";
    queue_ = data_.path() / "users" / key_ / "queue";
    fs::create_directories(shots_);
    fs::create_directories(queue_);
  }
  void TearDown() override { sync::set_current_upload(std::nullopt); }

  void preview(int64_t ms, uint32_t monitor, const std::string& session = "s1") {
    std::ofstream(shots_ / (session + "-" + std::to_string(ms) + "-m" + std::to_string(monitor) + ".webp"))
        << "RIFF" << ms;
  }
  PendingShot shot_at(int64_t ms, uint32_t monitor) {
    return PendingShot{Bytes{'W', 'E', 'B', 'P'}, UtcTime(std::chrono::milliseconds(ms)), monitor};
  }
  void queue_block(const std::string& session, uint32_t seq, std::vector<PendingShot> shots) {
    ASSERT_TRUE(sync::write_queued_block(queue_, session, seq, false, Json::object(), shots, {}, {}).ok());
  }
  static std::map<int64_t, std::string> status_by_ms(const Json& answer) {
    std::map<int64_t, std::string> out;
    for (const auto& e : answer) out[unix_millis(*parse_rfc3339(e["takenAt"]))] = e["status"];
    return out;
  }

  testing::ScopedCaptureReset reset_;
  TempDir data_;
  std::shared_ptr<RecordingApp> app_;
  std::string key_;
  fs::path shots_, queue_;
};

TEST_F(LocalShotsTest, EmptyWithoutAccountOrPreviewDirectory) {
  preview(1000, 0);
  set_account_from_token("   ");
  EXPECT_EQ(local_shots(app_), Json::array());
  set_account_from_token("someone-else");
  EXPECT_EQ(local_shots(app_), Json::array());
  EXPECT_EQ(local_shots(std::make_shared<RecordingApp>(std::nullopt)), Json::array());
}

TEST_F(LocalShotsTest, NewestTwentyFourAsDataUrls) {
  for (int64_t i = 1; i <= 30; ++i) preview(1750000000000 + i * 1000, 0);
  Json answer = local_shots(app_);
  ASSERT_EQ(answer.size(), 24u);
  EXPECT_EQ(answer[0]["takenAt"], "2025-06-15T15:07:10.000Z");  // the largest time first
  EXPECT_EQ(answer[23]["takenAt"], "2025-06-15T15:06:47.000Z");
  std::string body = "RIFF" + std::to_string(1750000000000 + 30 * 1000);
  EXPECT_EQ(answer[0]["dataUrl"],
            "data:image/webp;base64," + base64_encode(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  EXPECT_EQ(answer[0].dump().substr(0, 11), "{\"dataUrl\":");
}

TEST_F(LocalShotsTest, UnreadableNewestFileIsNotReplacedByAnOlderOne) {
  for (int64_t i = 1; i <= 30; ++i) preview(i * 1000, 0);
  platform::ScopedFaultyFiles faults;
  faults->fail(platform::FaultyFileSystem::Op::Read,
               [](const fs::path& p) { return p.filename() == "s1-29000-m0.webp"; });
  EXPECT_EQ(local_shots(app_).size(), 23u);
}

TEST_F(LocalShotsTest, StatusFromQueueUploadAndOpenBlock) {
  // Block s1-4 waits with two shots; block s1-5 is being uploaded, one of its
  // shot files is already gone; one shot belongs to the open block; one was sent.
  for (int64_t ms : {1000, 2000, 3000, 4000, 5000, 6000}) preview(ms, 0);
  queue_block("s1", 4, {shot_at(1000, 0), shot_at(2000, 0)});
  queue_block("s1", 5, {shot_at(3000, 0), shot_at(4000, 0)});
  fs::remove(queue_ / sync::shot_file_name("s1", 5, 1));
  sync::set_current_upload(std::make_pair(std::string("s1"), 5u));
  {
    auto cell = capture_shared.session.lock();
    *cell = CaptureSession{};
    (*cell)->shots.push_back(shot_at(5000, 0));
  }
  auto st = status_by_ms(local_shots(app_));
  EXPECT_EQ(st[1000], "pending");
  EXPECT_EQ(st[2000], "pending");
  EXPECT_EQ(st[3000], "uploading");
  EXPECT_EQ(st[4000], "uploaded");
  EXPECT_EQ(st[5000], "pending");
  EXPECT_EQ(st[6000], "uploaded");
}

TEST_F(LocalShotsTest, BlockFileWithoutSeqMatchesOnlyAnUploadOfZero) {
  preview(1000, 2);
  std::ofstream(queue_ / "shot-a.webp") << "x";
  std::ofstream(queue_ / "block-a.json")
      << R"({"sessionId":"s1","shots":[{"file":"shot-a.webp","monitorIndex":2,"takenAt":"1970-01-01T00:00:01.000Z"}]})";
  sync::set_current_upload(std::make_pair(std::string("s1"), 1u));
  EXPECT_EQ(status_by_ms(local_shots(app_))[1000], "pending");
  sync::set_current_upload(std::make_pair(std::string("s1"), 0u));
  EXPECT_EQ(status_by_ms(local_shots(app_))[1000], "uploading");
}

TEST_F(LocalShotsTest, TimeOutsideTheCalendarShowsNow) {
  preview(9000000000000000000, 0);
  Json answer = local_shots(app_);
  ASSERT_EQ(answer.size(), 1u);
  auto shown = parse_rfc3339(answer[0]["takenAt"]);
  ASSERT_TRUE(shown);
  EXPECT_LT(std::abs(unix_secs(*shown) - unix_secs(utc_now())), 5);
}

}  // namespace
}  // namespace velm::capture
