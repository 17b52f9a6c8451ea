#include <string>
#include <vector>

#include "capture/capture_tick.h"
#include "platform/fake/fake_address_bar.h"
#include "tick_world.h"

namespace velm::capture {
namespace {

std::vector<std::string> g_calls;

std::vector<int64_t> due_at_ten(CaptureSession& s, int64_t elapsed) {
  g_calls.push_back("due@" + std::to_string(elapsed) + " seq" + std::to_string(s.seq));
  return elapsed >= 10 ? std::vector<int64_t>{10} : std::vector<int64_t>{};
}
void record_pass(const std::vector<int64_t>& due) {
  // The block the shots belong to is still open: its sequence number is unchanged.
  auto g = capture_shared.session.lock();
  g_calls.push_back("pass " + std::to_string(due.size()) + " seq" + std::to_string((*g)->seq));
}
void record_seal(bool final) { g_calls.push_back(final ? "seal final" : "seal"); }

platform::ForegroundWindowInfo window(std::string app_name, std::string title = "") {
  platform::ForegroundWindowInfo w;
  w.app_name = std::move(app_name);
  w.title = std::move(title);
  return w;
}

class Tick : public TickWorld {
 protected:
  Tick() {
    g_calls.clear();
    input_.last.set_unavailable();
  }
  std::map<std::string, int64_t> app_usage() {
    std::map<std::string, int64_t> out;
    with_session([&](CaptureSession& s) { out = s.app_usage; });
    return out;
  }
};

TEST_F(Tick, DoesNothingWhileNotTracking) {
  capture_shared.last_tick_secs = 5;
  input_.window.set(window("editor"));
  capture_tick();
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(capture_shared.last_tick_secs, 5);
  EXPECT_EQ(input_.window.reads(), 0);
}

TEST_F(Tick, EmitsElapsedTimeEverySecond) {
  start();
  advance(1);
  capture_tick();
  advance(1);
  capture_tick();
  EXPECT_EQ(app->payloads("velm:tick"),
            (std::vector<Json>{Json{{"elapsedSecs", 1}}, Json{{"elapsedSecs", 2}}}));
}

TEST_F(Tick, TrackingWithoutSessionRunsOnlyTheStateSteps) {
  start();
  { capture_shared.session.lock()->reset(); }  // a stop is under way
  tick_seams.finalise_block = &record_seal;
  tick_seams.collect_due_offsets = &due_at_ten;
  clock_->suspend(std::chrono::seconds(200));
  capture_tick();
  EXPECT_EQ(capture_shared.last_tick_secs, now());
  EXPECT_EQ(app->payloads("velm:resumed").size(), 1u);
  EXPECT_TRUE(app->payloads("velm:tick").empty());
  EXPECT_EQ(g_calls, (std::vector<std::string>{"seal"})) << "only the resume handling's seal";
}

TEST_F(Tick, SamplesTheForegroundOnlyWithRecentActivity) {
  start();
  input_.window.set(window("editor"));
  const struct {
    int64_t since;
    bool sampled;
  } cases[] = {{0, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    int reads = input_.window.reads();
    capture_shared.last_activity_secs = now() - c.since;
    capture_tick();
    EXPECT_EQ(input_.window.reads() - reads, c.sampled ? 1 : 0) << c.since;
  }
  EXPECT_EQ(app_usage(), (std::map<std::string, int64_t>{{"editor", 2}}));
}

TEST_F(Tick, UsageKeysAreTrimmedNamesWithTitleFallback) {
  start();
  const struct {
    std::string app_name, title;
  } windows[] = {{"  Editor\t", "doc.txt"}, {"editor", ""}, {" \u00a0\u3000", " Notes \u2003"}, {"", ""},
                 {" ", "\n"}};
  for (const auto& w : windows) {
    input_.window.set(window(w.app_name, w.title));
    capture_shared.last_activity_secs = now();
    capture_tick();
  }
  input_.window.set(make_error("no foreground window"));
  capture_tick();
  EXPECT_EQ(app_usage(), (std::map<std::string, int64_t>{{"Editor", 1}, {"editor", 1}, {"Notes", 1}}));
}

TEST_F(Tick, BrowserMarkersAreSubstringsOfTheLowerCasedName) {
  EXPECT_TRUE(is_browser_name("google chrome"));
  EXPECT_TRUE(is_browser_name("microsoft edge"));
  EXPECT_TRUE(is_browser_name("firefox-esr"));
  EXPECT_TRUE(is_browser_name("knowledgebase"));  // "edge" inside a longer word
  EXPECT_TRUE(is_browser_name("operator"));
  EXPECT_FALSE(is_browser_name("Firefox")) << "the caller lower-cases";
  EXPECT_FALSE(is_browser_name("terminal"));
  EXPECT_FALSE(is_browser_name(""));

  // A browser window with no domain still counts its application second.
  platform::ScopedFakeAccessibility a11y;  // the window has no accessible tree
  start();
  input_.window.set(window("Firefox"), 0x4200001);
  capture_tick();
  EXPECT_EQ(app_usage(), (std::map<std::string, int64_t>{{"Firefox", 1}}));
  with_session([](CaptureSession& s) { EXPECT_TRUE(s.url_usage.empty()); });
}

TEST_F(Tick, BrowserDomainIsReadOnceAndCountedPerSecond) {
  platform::ScopedFakeAccessibility a11y;
  a11y->set_window(0x4200002, platform::FakeNode::group({platform::FakeNode::field("https://example.org/a")}));
  start();
  input_.window.set(window("Google Chrome"), 0x4200002);
  capture_tick();
  advance(1);
  capture_tick();
  EXPECT_EQ(a11y->searches(), 1) << "the second tick takes the cached domain";
  with_session([](CaptureSession& s) {
    EXPECT_EQ(s.app_usage, (std::map<std::string, int64_t>{{"Google Chrome", 2}}));
    EXPECT_EQ(s.url_usage, (std::map<std::string, int64_t>{{"example.org", 2}}));
  });
}

TEST_F(Tick, ScreenshotsDueAtTheBlockEndAreTakenBeforeTheSeal) {
  tick_seams.collect_due_offsets = &due_at_ten;
  tick_seams.run_screenshot_pass = &record_pass;
  tick_seams.finalise_block = &record_seal;
  start();
  with_session([](CaptureSession& s) { s.block_secs = 10; });
  advance(9);
  capture_tick();
  advance(1);
  capture_tick();
  EXPECT_EQ(g_calls, (std::vector<std::string>{"due@9 seq0", "due@10 seq0", "pass 1 seq0", "seal"}));
}

TEST_F(Tick, AResumeGapSealsOnceAndTheNewBlockGoesOn) {
  // The real seal: the block is sealed in step 2 and the next one starts at
  // this tick, so step 9 finds a fresh block.
  start();
  with_session([](CaptureSession& s) { s.block_secs = 60; });
  clock_->suspend(std::chrono::seconds(3600));
  capture_tick();
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.seq, 1u);
    EXPECT_EQ(unix_secs(s.block_start), now());
  });
  EXPECT_EQ(app->payloads("velm:resumed"), (std::vector<Json>{Json{{"gapSecs", 3600}}}));
}

}  // namespace
}  // namespace velm::capture
