#include "capture/screenshots.h"

#include <gtest/gtest.h>
#include <webp/decode.h>

#include <filesystem>
#include <memory>

#include "capture/webp_encode.h"
#include "platform/fake/fake_clock.h"
#include "platform/fake/fake_files.h"
#include "platform/fake/fake_screen.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace velm::capture {
namespace {

using platform::FakeScreen;
using platform::FaultyFileSystem;
using platform::Monitor;
namespace fs = std::filesystem;

FakeScreen::FakeMonitor monitor(const std::string& name, uint32_t w, uint32_t h, bool fails = false) {
  return FakeScreen::FakeMonitor{Monitor{name, 0, 0, w, h}, fails, std::nullopt};
}

class ScreenshotPass : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<testing::RecordingApp>(tmp_.path());
    *capture_shared.app.lock() = app_;
    capture_shared.screenshots_ok = true;
    CaptureSession s;
    s.session_id = "sess-1";
    s.queue_dir = tmp_.path() / "users" / "0123456789abcdef" / "queue";
    s.schedule = {10, 20, 30};
    auto cell = capture_shared.session.lock();
    cell.clear_damage();
    *cell = std::move(s);
    screen_->set_monitors({monitor("LEFT", 64, 48), monitor("RIGHT", 32, 16)});
  }
  void TearDown() override {
    capture_shared.session.lock()->reset();
    capture_shared.app.lock()->reset();
    capture_shared.screenshots_ok = true;
  }

  // What the tick does: collect under the lock, pass without it.
  std::vector<int64_t> tick(int64_t elapsed) {
    std::vector<int64_t> due;
    {
      auto cell = capture_shared.session.lock();
      due = collect_due_offsets(**cell, elapsed);
    }
    run_screenshot_pass(due);
    return due;
  }
  template <class F>
  auto with_session(F f) {
    auto cell = capture_shared.session.lock();
    return f(**cell);
  }
  fs::path shots_dir() const { return tmp_.path() / "users" / "0123456789abcdef" / "shots"; }
  size_t preview_count() const {
    if (!fs::exists(shots_dir())) return 0;
    return size_t(std::distance(fs::directory_iterator(shots_dir()), fs::directory_iterator()));
  }

  testing::TempDir tmp_;
  std::shared_ptr<testing::RecordingApp> app_;
  platform::ScopedFakeScreen screen_;
  platform::ScopedFakeClock clock_;
};

TEST(DueOffsets, TakesEachDueOffsetOnceInScheduleOrder) {
  CaptureSession s;
  s.schedule = {5, 12, 40};
  EXPECT_TRUE(collect_due_offsets(s, 4).empty());
  EXPECT_EQ(collect_due_offsets(s, 12), (std::vector<int64_t>{5, 12}));
  EXPECT_TRUE(collect_due_offsets(s, 39).empty());
  EXPECT_EQ(collect_due_offsets(s, 1000), (std::vector<int64_t>{40}));
  EXPECT_EQ(s.shots_taken, (std::set<int64_t>{5, 12, 40}));
  CaptureSession none;  // 0 screenshots per block: never due
  EXPECT_TRUE(collect_due_offsets(none, 1'000'000).empty());
}

TEST_F(ScreenshotPass, OffsetsDueTogetherShareOnePassAndEveryMonitorIsStored) {
  EXPECT_EQ(tick(25), (std::vector<int64_t>{10, 20}));
  EXPECT_EQ(screen_->list_calls(), 1);
  auto shots = with_session([](CaptureSession& s) { return s.shots; });
  ASSERT_EQ(shots.size(), 2u);
  auto events = app_->payloads("velm:shot-captured");
  ASSERT_EQ(events.size(), 2u);
  const uint32_t sizes[2][2] = {{64, 48}, {32, 16}};
  for (uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(shots[i].monitor_index, i);
    int w = 0, h = 0;
    ASSERT_TRUE(WebPGetInfo(shots[i].webp.data(), shots[i].webp.size(), &w, &h));
    EXPECT_EQ(uint32_t(w), sizes[i][0]);
    EXPECT_EQ(uint32_t(h), sizes[i][1]);
    // Event, file name and PendingShot come from one reading of the clock.
    auto name = "sess-1-" + std::to_string(unix_millis(shots[i].taken_at)) + "-m" + std::to_string(i) + ".webp";
    EXPECT_EQ(events[i]["path"], (shots_dir() / name).string());
    EXPECT_EQ(events[i]["takenAt"], format_rfc3339(shots[i].taken_at));
    EXPECT_EQ(events[i]["monitorIndex"], i);
    auto bytes = read_file_bytes(shots_dir() / name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, shots[i].webp);
  }
  EXPECT_TRUE(app_->payloads("velm:capture-health").empty());
  EXPECT_TRUE(tick(29).empty());
  EXPECT_EQ(screen_->list_calls(), 1);
}

TEST_F(ScreenshotPass, FailedPassesAreRetriedTwiceAndHealthIsAnnouncedOnChangesOnly) {
  screen_->fail_listing(true);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tick(15), (std::vector<int64_t>{10})) << "pass " << i;
  EXPECT_TRUE(tick(15).empty());  // given up after the third pass
  EXPECT_EQ(screen_->list_calls(), 3);
  with_session([](CaptureSession& s) {
    EXPECT_EQ(s.shot_attempts.at(10), 3u);
    EXPECT_TRUE(s.shots_taken.count(10));
    EXPECT_TRUE(s.shots.empty());
  });
  auto health = app_->payloads("velm:capture-health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(health[0], (Json{{"screenshots", false}, {"screenshotsReason", kNoScreensReason}}));
  EXPECT_FALSE(capture_shared.screenshots_ok);

  // Every monitor failing is the other reason; still no second event while failing.
  screen_->fail_listing(false);
  screen_->set_monitors({monitor("LEFT", 8, 8, true)});
  EXPECT_EQ(tick(20), (std::vector<int64_t>{20}));
  EXPECT_EQ(app_->payloads("velm:capture-health").size(), 1u);

  screen_->set_monitors({monitor("LEFT", 8, 8)});
  EXPECT_EQ(tick(21), (std::vector<int64_t>{20}));
  health = app_->payloads("velm:capture-health");
  ASSERT_EQ(health.size(), 2u);
  EXPECT_EQ(health[1], (Json{{"screenshots", true}, {"screenshotsReason", nullptr}}));
  EXPECT_TRUE(capture_shared.screenshots_ok);
  EXPECT_EQ(with_session([](CaptureSession& s) { return s.shots.size(); }), 1u);
}

TEST_F(ScreenshotPass, NoImageReasons) {
  struct Case {
    std::vector<FakeScreen::FakeMonitor> monitors;
    bool listing_fails;
    const char* reason;
  } cases[] = {
      {{}, true, kNoScreensReason},
      {{}, false, kNoneCapturedReason},  // an empty list
      {{monitor("A", 8, 8, true), monitor("B", 8, 8, true)}, false, kNoneCapturedReason},
      {{monitor("ZERO", 0, 0)}, false, kNoneCapturedReason},
  };
  for (auto& c : cases) {
    capture_shared.screenshots_ok = true;
    app_->clear();
    screen_->set_monitors(c.monitors);
    screen_->fail_listing(c.listing_fails);
    with_session([](CaptureSession& s) {
      s.shots_taken.clear();
      s.shot_attempts.clear();
    });
    tick(10);
    auto health = app_->payloads("velm:capture-health");
    ASSERT_EQ(health.size(), 1u) << c.reason;
    EXPECT_EQ(health[0]["screenshotsReason"], c.reason);
  }
}

TEST_F(ScreenshotPass, AFailingMonitorIsSkippedKeepingTheOthersIndex) {
  for (bool first_fails : {false, true}) {
    with_session([](CaptureSession& s) {
      s.shots.clear();
      s.shots_taken.clear();
    });
    screen_->set_monitors({monitor("A", 16, 16, first_fails), monitor("ZERO", 0, 0), monitor("C", 16, 16, !first_fails)});
    tick(10);
    auto shots = with_session([](CaptureSession& s) { return s.shots; });
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].monitor_index, first_fails ? 2u : 0u);
    with_session([](CaptureSession& s) { EXPECT_TRUE(s.shot_attempts.empty()); });
  }
  EXPECT_TRUE(app_->payloads("velm:capture-health").empty());
}

TEST_F(ScreenshotPass, AMonitorThatDisappearsMidPassIsSkipped) {
  screen_->set_monitors({monitor("A", 16, 16), monitor("B", 16, 16), monitor("C", 8, 8)});
  screen_->on_capture([&](const Monitor& m) {
    if (m.name == "A") screen_->set_monitors({monitor("A", 16, 16), monitor("C", 8, 8)});
  });
  tick(10);
  auto shots = with_session([](CaptureSession& s) { return s.shots; });
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].monitor_index, 0u);
  EXPECT_EQ(shots[1].monitor_index, 2u);  // positions of the list the pass read
}

TEST_F(ScreenshotPass, APreviewThatCannotBeWrittenStillKeepsThePendingShot) {
  for (auto op : {FaultyFileSystem::Op::CreateDir, FaultyFileSystem::Op::Write}) {
    platform::ScopedFaultyFiles files;
    files->fail(op, [&](const fs::path& p) { return p.string().find("shots") != std::string::npos; });
    with_session([](CaptureSession& s) {
      s.shots.clear();
      s.shots_taken.clear();
    });
    app_->clear();
    tick(10);
    EXPECT_EQ(with_session([](CaptureSession& s) { return s.shots.size(); }), 2u);
    EXPECT_TRUE(app_->payloads("velm:shot-captured").empty());
    EXPECT_TRUE(app_->payloads("velm:capture-health").empty());
  }
  EXPECT_EQ(preview_count(), 0u);
}

TEST_F(ScreenshotPass, ASessionStoppedDuringThePassDropsItsImages) {
  screen_->on_capture([](const Monitor&) { capture_shared.session.lock()->reset(); });
  capture_shared.screenshots_ok = false;  // the state changes, so health is still reported
  tick(10);
  EXPECT_EQ(preview_count(), 0u);
  EXPECT_TRUE(app_->payloads("velm:shot-captured").empty());
  EXPECT_EQ(app_->payloads("velm:capture-health").size(), 1u);
}

TEST_F(ScreenshotPass, AnEncoderFailureEndsThePassWithoutRetryOrEvents) {
  auto bad = monitor("BAD", 16, 16);
  bad.image = platform::RgbaImage{16, 16, std::vector<uint8_t>(10)};  // shorter than 16 x 16 x 4
  screen_->set_monitors({monitor("A", 8, 8), bad});
  capture_shared.screenshots_ok = false;
  std::vector<int64_t> due;
  {
    auto cell = capture_shared.session.lock();
    due = collect_due_offsets(**cell, 10);
  }
  EXPECT_THROW(run_screenshot_pass(due), std::runtime_error);
  with_session([](CaptureSession& s) {
    EXPECT_TRUE(s.shots.empty());
    EXPECT_TRUE(s.shots_taken.count(10));
    EXPECT_TRUE(s.shot_attempts.empty());
  });
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(capture_shared.screenshots_ok);
  EXPECT_EQ(preview_count(), 0u);
}

TEST(ShotsDir, IsTheSiblingOfTheQueueDirectory) {
  EXPECT_EQ(shots_dir_for("/d/users/k/queue"), fs::path("/d/users/k/shots"));
  EXPECT_EQ(shots_dir_for("queue"), fs::path("queue/shots"));
  EXPECT_EQ(preview_file_name("s", UtcTime(std::chrono::nanoseconds(1'700'000'000'123'999'999)), 3),
            "s-1700000000123-m3.webp");
}

TEST(WebpEncode, EncodesLossyAndRefusesBadFrames) {
  auto img = FakeScreen::gradient(40, 30);
  auto out = encode_webp_rgba(img.rgba.data(), img.rgba.size(), 40, 30);
  ASSERT_TRUE(out) << out.error();
  WebPBitstreamFeatures f;
  ASSERT_EQ(WebPGetFeatures(out->data(), out->size(), &f), VP8_STATUS_OK);
  EXPECT_EQ(f.width, 40);
  EXPECT_EQ(f.height, 30);
  EXPECT_EQ(f.format, 1);  // lossy
  EXPECT_FALSE(encode_webp_rgba(img.rgba.data(), img.rgba.size() - 1, 40, 30));
  EXPECT_FALSE(encode_webp_rgba(img.rgba.data(), img.rgba.size(), 0, 30));
  EXPECT_FALSE(encode_webp_rgba(img.rgba.data(), img.rgba.size(), 20000, 1));
}

}  // namespace
}  // namespace velm::capture
