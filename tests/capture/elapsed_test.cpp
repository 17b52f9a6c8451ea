#include <barrier>
#include <limits>
#include <thread>

#include "tick_world.h"

namespace velm::capture {
namespace {

int g_seals = 0;
void count_seal(bool) { ++g_seals; }

class Elapsed : public TickWorld {
 protected:
  Elapsed() {
    g_seals = 0;
    tick_seams.finalise_block = &count_seal;
  }
  // An idle span reported by the tick after `idle` quiet seconds.
  void go_idle(int64_t idle) {
    advance(idle);
    detect_idle({IdleSource::since_activity, 0}, now() - capture_shared.last_activity_secs, 300);
  }
};

TEST_F(Elapsed, IdleSpanIsDeductedWholeWhenRealInputEndsIt) {
  start();
  const int64_t t = now();
  advance(100);
  ASSERT_EQ(get_elapsed(), 100);
  go_idle(300);
  EXPECT_EQ(app->payloads("velm:idle"), (std::vector<Json>{Json{{"minutes", 6}}}));
  for (int i = 0; i < 5; ++i) go_idle(1);
  EXPECT_EQ(app->payloads("velm:idle").size(), 1u) << "one report per span";
  advance(415);
  const int64_t from = t;  // begin_capture made the start second the last activity
  const int64_t to = now();
  ASSERT_EQ(to - from, 100 + 720);
  auto before = *get_elapsed();
  record_real_input(kInputKeyboard);
  auto ended = app->payloads("velm:idle-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], (Json{{"minutes", 13},
                            {"fromISO", format_rfc3339(from_unix_secs(from))},
                            {"toISO", format_rfc3339(from_unix_secs(to))},
                            {"deductedSecs", 820}}));
  EXPECT_EQ(capture_shared.away_secs, 820);
  EXPECT_EQ(*get_elapsed(), before - 820);
  EXPECT_EQ(ended[0]["fromISO"].get<std::string>().substr(19), ".000Z");

  // A second input in the same second does not close anything again.
  record_real_input(kInputMouse);
  EXPECT_EQ(app->payloads("velm:idle-ended").size(), 1u);
}

TEST_F(Elapsed, TwelveMinutesIdleDeductsSevenHundredTwentySeconds) {
  start();
  const int64_t t = now();
  go_idle(300);
  advance(420);
  record_real_input(kInputKeyboard);
  auto ended = app->payloads("velm:idle-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["minutes"], 12);
  EXPECT_EQ(ended[0]["deductedSecs"], 720);
  EXPECT_EQ(ended[0]["fromISO"], format_rfc3339(from_unix_secs(t)));
  EXPECT_EQ(get_elapsed(), 0);
}

TEST_F(Elapsed, QuietSpanBelowTheThresholdCostsNothing) {
  start();
  go_idle(299);
  EXPECT_TRUE(app->payloads("velm:idle").empty());
  advance(5);
  record_real_input(kInputKeyboard);
  EXPECT_TRUE(app->payloads("velm:idle-ended").empty());
  EXPECT_EQ(capture_shared.away_secs, 0);
}

TEST_F(Elapsed, OsIdleTimeCapsTheIdleValue) {
  start();
  advance(400);
  detect_idle({IdleSource::os_idle, 299}, 400, 300);
  EXPECT_TRUE(app->payloads("velm:idle").empty());
  detect_idle({IdleSource::os_idle, 600}, 400, 300);
  EXPECT_EQ(app->payloads("velm:idle"), (std::vector<Json>{Json{{"minutes", 6}}}));
  detect_idle({IdleSource::none, 0}, 10'000, 300);
  EXPECT_EQ(app->payloads("velm:idle").size(), 1u);
}

TEST_F(Elapsed, ResumeGapStartsAtOneHundredTwentyOneSeconds) {
  const struct {
    int64_t gap;
    bool resumed;
  } cases[] = {{120, false}, {121, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    start();
    g_seals = 0;
    const int64_t t = now();  // the start second is the first comparison point
    clock_->suspend(std::chrono::seconds(c.gap));
    EXPECT_EQ(handle_resume_gap(now()), c.resumed);
    EXPECT_EQ(capture_shared.last_tick_secs, t + c.gap);
    EXPECT_EQ(g_seals, c.resumed ? 1 : 0);
    if (c.resumed) {
      EXPECT_EQ(app->payloads("velm:resumed"), (std::vector<Json>{Json{{"gapSecs", 121}}}));
      EXPECT_EQ(app->payloads("velm:idle-ended"),
                (std::vector<Json>{Json{{"minutes", 2},
                                        {"fromISO", format_rfc3339(from_unix_secs(t))},
                                        {"toISO", format_rfc3339(from_unix_secs(t + 121))},
                                        {"deductedSecs", 121}}}));
      EXPECT_EQ(capture_shared.last_activity_secs, t + 121);
      EXPECT_EQ(capture_shared.away_secs, 121);
    } else {
      EXPECT_TRUE(app->events().empty());
      EXPECT_EQ(capture_shared.away_secs, 0);
    }
  }
}

TEST_F(Elapsed, SleepDuringAReportedIdleSpanDeductsOnlyTheGap) {
  start();
  go_idle(400);  // reported; last tick stays at the start second
  capture_shared.last_tick_secs = now();
  const int64_t before_sleep = now();
  clock_->suspend(std::chrono::seconds(1000));
  ASSERT_TRUE(handle_resume_gap(now()));
  EXPECT_FALSE(capture_shared.idle_reported);
  EXPECT_EQ(capture_shared.away_secs, 1000);
  auto ended = app->payloads("velm:idle-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["fromISO"], format_rfc3339(from_unix_secs(before_sleep)));
  // The next input has no span of its own to close.
  record_real_input(kInputKeyboard);
  EXPECT_EQ(app->payloads("velm:idle-ended").size(), 1u);
}

TEST_F(Elapsed, ClockSetBackDeductsNothing) {
  start();
  go_idle(300);
  advance(100);
  record_real_input(kInputKeyboard);  // deducts 400, counted up to now
  ASSERT_EQ(capture_shared.away_secs, 400);
  go_idle(300);
  clock_->jump_wall(-std::chrono::seconds(2000));
  record_real_input(kInputKeyboard);
  EXPECT_EQ(capture_shared.away_secs, 400);
  EXPECT_EQ(app->payloads("velm:idle-ended").size(), 1u);
  EXPECT_FALSE(capture_shared.idle_reported);
}

TEST_F(Elapsed, DeductionCountsEachSecondOnce) {
  capture_shared.away_counted_until_secs = 1000;
  EXPECT_EQ(deduct_away_span(900, 1000), 0);
  EXPECT_EQ(deduct_away_span(900, 1100), 100);
  EXPECT_EQ(deduct_away_span(1050, 1200), 100);
  EXPECT_EQ(capture_shared.away_counted_until_secs, 1200);
  EXPECT_EQ(capture_shared.away_secs, 200);
}

TEST_F(Elapsed, KeepAwayTimeNeverGoesBelowZero) {
  const struct {
    int64_t away, keep, left;
  } cases[] = {{500, 200, 300}, {500, 900, 0}, {500, 0, 500}, {500, -30, 500},
               {500, std::numeric_limits<int64_t>::max(), 0}};
  for (const auto& c : cases) {
    capture_shared.away_secs = c.away;
    capture_shared.away_counted_until_secs = 77;
    keep_away_time(c.keep);
    EXPECT_EQ(capture_shared.away_secs, c.left) << c.keep;
    EXPECT_EQ(capture_shared.away_counted_until_secs, 77);
  }
}

TEST_F(Elapsed, ElapsedNeverBelowZeroAndNoneWithoutSession) {
  EXPECT_EQ(get_elapsed(), std::nullopt);
  start();
  advance(50);
  capture_shared.away_secs = 10'000;
  EXPECT_EQ(get_elapsed(), 0);
  capture_shared.away_secs = 0;
  with_session([](CaptureSession& s) { s.base_elapsed_secs = std::numeric_limits<int64_t>::max(); });
  EXPECT_EQ(get_elapsed(), std::numeric_limits<int64_t>::max()) << "saturates instead of wrapping";
  with_session([](CaptureSession& s) { s.base_elapsed_secs = 7; });
  EXPECT_EQ(get_elapsed(), 57);
  // Sleep does not count as elapsed time (monotonic clock).
  clock_->suspend(std::chrono::seconds(600));
  EXPECT_EQ(get_elapsed(), 57);
}

TEST_F(Elapsed, UnrepresentableSecondIsWrittenAsNow) {
  EXPECT_EQ(iso_from_unix_secs(std::numeric_limits<int64_t>::max()), format_rfc3339(clock_->utc_now()));
  EXPECT_EQ(iso_from_unix_secs(0), "1970-01-01T00:00:00.000Z");
}

TEST_F(Elapsed, OnlyOneThreadClosesAnIdleSpan) {
  // Real input on the hook thread and system input seen by the tick thread
  // arrive together: one "velm:idle-ended", one deduction.
  start();
  input_.last.set_idle_ms(0);
  for (int round = 0; round < 100; ++round) {
    app->clear();
    capture_shared.away_secs = 0;
    capture_shared.away_counted_until_secs = 0;
    capture_shared.last_activity_secs = now() - 720;
    capture_shared.idle_reported = true;
    capture_shared.hook_events_seen = false;
    const int64_t t = now();
    std::barrier sync(2);
    std::thread hook([&] {
      sync.arrive_and_wait();
      record_real_input(kInputMouse);
    });
    std::thread tick([&] {
      sync.arrive_and_wait();
      input_source_check_first(t);
    });
    hook.join();
    tick.join();
    ASSERT_EQ(app->payloads("velm:idle-ended").size(), 1u);
    ASSERT_EQ(capture_shared.away_secs, 720);
    ASSERT_FALSE(capture_shared.idle_reported);
  }
}

TEST_F(Elapsed, ASameSecondInputDoesNotSwallowTheSpanOfTheOtherThread) {
  // The tick thread moves the last activity first; the hook thread's input
  // then sees no span, and the tick thread closes the span it holds.
  start();
  advance(720);
  const int64_t t = now();
  capture_shared.idle_reported = true;
  const int64_t old = capture_shared.last_activity_secs.exchange(t);
  record_real_input(kInputKeyboard);  // from == to == t
  end_idle(old, t);
  auto ended = app->payloads("velm:idle-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["deductedSecs"], 720);
}

TEST_F(Elapsed, OnlyOneIdleReportWhenTwoThreadsDetectIt) {
  start();
  for (int round = 0; round < 100; ++round) {
    app->clear();
    capture_shared.idle_reported = false;
    std::barrier sync(2);
    auto detect = [&] {
      sync.arrive_and_wait();
      detect_idle({IdleSource::since_activity, 0}, 600, 300);
    };
    std::thread a(detect), b(detect);
    a.join();
    b.join();
    ASSERT_EQ(app->payloads("velm:idle").size(), 1u);
  }
}

}  // namespace
}  // namespace velm::capture
