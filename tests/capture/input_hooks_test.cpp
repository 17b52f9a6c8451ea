#include <atomic>
#include <barrier>
#include <thread>

#include "tick_world.h"

namespace velm::capture {
namespace {

using namespace std::chrono_literals;
using HookRun = platform::FakeInputHooks::Run;
using End = platform::FakeInputHooks::End;

class InputHooks : public TickWorld {};

TEST_F(InputHooks, InjectedAndRealEventsLandInTheirOwnSets) {
  start();
  advance(5);
  const int64_t t = now();
  const int64_t activity_before = capture_shared.last_activity_secs;
  keyboard_hook_proc({platform::kKeyInjected});
  keyboard_hook_proc({platform::kKeyLowerIlInjected});
  mouse_hook_proc({platform::kMouseInjected});
  mouse_hook_proc({platform::kMouseLowerIlInjected});
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.synthetic_secs, std::set<int64_t>{t});
    EXPECT_TRUE(s.keyboard_secs.empty());
    EXPECT_TRUE(s.mouse_secs.empty());
  });
  EXPECT_EQ(capture_shared.last_activity_secs, activity_before) << "injected input must not end idle time";

  keyboard_hook_proc({0});  // key down
  keyboard_hook_proc({0});  // key up, same second
  advance(1);
  mouse_hook_proc({0x80});  // unrelated flag bits are real input
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.keyboard_secs, std::set<int64_t>{t});
    EXPECT_EQ(s.mouse_secs, std::set<int64_t>{t + 1});
  });
  EXPECT_EQ(capture_shared.last_activity_secs, t + 1);
}

TEST_F(InputHooks, EventsWhileNotTrackingOnlyProveTheHooksAlive) {
  capture_shared.input_hook_healthy = false;
  record_real_input(kInputKeyboard);
  record_synthetic_input(kInputMouse);
  EXPECT_TRUE(capture_shared.hook_events_seen);
  EXPECT_EQ(capture_shared.last_hook_event_secs, now());
  EXPECT_EQ(capture_shared.last_activity_secs, 0);
  EXPECT_EQ(app->payloads("velm:capture-health"), (std::vector<Json>{Json{{"inputHook", true}}}))
      << "the first event after a health loss is announced exactly once";
}

TEST_F(InputHooks, SupervisorBacksOffUntilARequestedRestart) {
  // Three unrequested ends (one a refused installation), a requested restart,
  // then an unrequested end again.
  input_.hooks.push_run(HookRun::ending(End::quit));
  input_.hooks.push_run(HookRun::refusing_mouse());
  input_.hooks.push_run(HookRun::ending(End::error));
  input_.hooks.push_run(HookRun::ending(End::quit));
  input_.hooks.push_run(HookRun::ending(End::quit));
  input_.hooks.push_run(HookRun::ending(End::quit));
  auto back_off = std::chrono::milliseconds(1s);
  for (int i = 0; i < 3; ++i) back_off = input_hook_supervisor_round(back_off);
  capture_shared.hook_restart_requested = true;
  back_off = input_hook_supervisor_round(back_off);
  back_off = input_hook_supervisor_round(back_off);
  input_hook_supervisor_round(back_off);

  auto t = input_.hooks.install_times();
  ASSERT_EQ(t.size(), 6u);
  std::vector<std::chrono::nanoseconds> waits;
  for (size_t i = 1; i < t.size(); ++i) waits.push_back(t[i] - t[i - 1]);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 200ms, 1s}));
  EXPECT_FALSE(capture_shared.hook_restart_requested);
  EXPECT_EQ(capture_shared.hook_thread_id, 0u);
  // Every installed hook was removed again, the lone keyboard hook included.
  EXPECT_EQ(input_.hooks.removals(), 2 * 5 + 1);
  EXPECT_EQ(app->payloads("velm:capture-health"), (std::vector<Json>{Json{{"inputHook", false}}}));
}

TEST_F(InputHooks, BackOffDoublesUpToSixtySeconds) {
  std::vector<int64_t> waits;
  auto back_off = std::chrono::milliseconds(1s);
  for (int i = 0; i < 9; ++i) {
    input_.hooks.push_run(HookRun::ending(End::quit));
    auto before = clock_->slept();
    back_off = input_hook_supervisor_round(back_off);
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_->slept() - before).count());
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST_F(InputHooks, WatchdogEndsARunningLoopAndTheSupervisorRestartsSoon) {
  start();
  std::thread hook_thread([] { input_hook_supervisor_round(std::chrono::seconds(8)); });
  ASSERT_TRUE(input_.hooks.wait_until_pumping(std::chrono::seconds(10)));
  while (capture_shared.hook_thread_id == 0) std::this_thread::yield();
  EXPECT_EQ(capture_shared.hook_thread_id, platform::FakeInputHooks::kThreadId);
  input_.hooks.deliver({true, 0});
  // The hook thread handles the event on its own time; wait for it, or its
  // note that the hooks are alive could land after the stale time set below.
  for (int spins = 0; spins < 10000; ++spins) {
    size_t seen = 0;
    with_session([&](CaptureSession& s) { seen = s.keyboard_secs.size(); });
    if (seen == 1) break;
    std::this_thread::sleep_for(1ms);
  }

  trust_hooks();
  capture_shared.last_hook_event_secs = now() - 30;
  input_.last.set_idle_ms(0);
  const auto slept_before = clock_->slept();
  input_source_check_second(now(), true, 0);
  hook_thread.join();

  EXPECT_EQ(capture_shared.hook_thread_id, 0u);
  EXPECT_FALSE(capture_shared.hook_restart_requested) << "the supervisor takes the request";
  EXPECT_EQ(clock_->slept() - slept_before, std::chrono::milliseconds(200));
  EXPECT_TRUE(capture_shared.input_hook_healthy);
  with_session([&](CaptureSession& s) { EXPECT_EQ(s.keyboard_secs.size(), 1u); });
}

struct WatchdogCase {
  uint32_t os_idle_ms;
  int64_t since_hook;
  bool fires;
  IdleSource::Kind source;
};

TEST_F(InputHooks, WatchdogThresholds) {
  const WatchdogCase cases[] = {
      {1999, 30, true, IdleSource::os_idle},
      {2000, 30, false, IdleSource::os_idle},
      {0, 29, false, IdleSource::since_activity},
      {5000, 29, false, IdleSource::since_activity},
      {1999, 31, true, IdleSource::os_idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.os_idle_ms << " ms, " << c.since_hook << " s");
    trust_hooks();
    const int64_t t = now();
    capture_shared.last_hook_event_secs = t - c.since_hook;
    capture_shared.hook_thread_id = platform::FakeInputHooks::kThreadId;
    capture_shared.hook_restart_requested = false;
    input_.last.set_idle_ms(c.os_idle_ms);
    int quits = input_.hooks.quits_posted();
    input_.hooks.push_run(HookRun{});
    (void)input_.hooks.install_keyboard_hook(&keyboard_hook_proc);
    (void)input_.hooks.install_mouse_hook(&mouse_hook_proc);

    IdleSource src = input_source_check_second(t, true, 0);
    EXPECT_EQ(src.kind, c.source);
    EXPECT_EQ(src.os_idle_secs, c.source == IdleSource::os_idle ? c.os_idle_ms / 1000 : 0);
    EXPECT_EQ(capture_shared.hook_restart_requested.load(), c.fires);
    EXPECT_EQ(input_.hooks.quits_posted() - quits, c.fires ? 1 : 0);
    EXPECT_EQ(capture_shared.last_hook_event_secs, c.fires ? t : t - c.since_hook);
    EXPECT_TRUE(capture_shared.input_hook_healthy) << "a watchdog restart leaves the flag alone";
  }
}

TEST_F(InputHooks, WatchdogWithoutAHookThreadOnlyMovesTheMark) {
  trust_hooks();
  const int64_t t = now();
  capture_shared.last_hook_event_secs = t - 40;
  input_.last.set_idle_ms(0);
  input_source_check_second(t, true, 0);
  EXPECT_EQ(capture_shared.last_hook_event_secs, t);
  EXPECT_FALSE(capture_shared.hook_restart_requested);
  // It fires again only 30 s later.
  advance(29);
  input_source_check_second(now(), true, 0);
  EXPECT_EQ(capture_shared.last_hook_event_secs, t);
  advance(1);
  input_source_check_second(now(), true, 0);
  EXPECT_EQ(capture_shared.last_hook_event_secs, t + 30);
}

TEST_F(InputHooks, UntrustedHooksLetRecentSystemInputMarkTheSecond) {
  const struct {
    uint32_t os_idle_ms;
    bool marks;
  } cases[] = {{0, true}, {1500, true}, {1501, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_idle_ms);
    start();
    advance(10);
    const int64_t t = now();
    input_.last.set_idle_ms(c.os_idle_ms);
    EXPECT_FALSE(input_source_check_first(t));  // no hook event ever seen
    EXPECT_EQ(capture_shared.last_activity_secs, c.marks ? t : t - 10);
    with_session([&](CaptureSession& s) { EXPECT_EQ(s.os_input_secs.count(t), c.marks ? 1u : 0u); });
    // Unhealthy hooks are not trusted either.
    EXPECT_EQ(input_source_check_second(t, false, 0).kind, IdleSource::os_idle);
  }
}

TEST_F(InputHooks, TrustedHooksNeverConsultTheSystemForActivity) {
  start();
  trust_hooks();
  input_.last.set_idle_ms(0);
  EXPECT_TRUE(input_source_check_first(now()));
  EXPECT_EQ(input_.last.reads(), 0);
  with_session([&](CaptureSession& s) { EXPECT_TRUE(s.os_input_secs.empty()); });
}

TEST_F(InputHooks, SystemIdleTimeIsRightAcrossTheTickCountWrap) {
  start();
  // Bring the tick count to 200 ms after a wrap; last input 256 ms before it.
  uint32_t tick = clock_->tick_count();
  clock_->advance(std::chrono::milliseconds((uint64_t{1} << 32) - tick + 200));
  ASSERT_EQ(clock_->tick_count(), 200u);
  input_.last.set_tick(0xFFFFFF00u);
  const int64_t t = now();
  input_source_check_first(t);
  EXPECT_EQ(capture_shared.last_activity_secs, t);
  EXPECT_EQ(input_source_check_second(t, false, 0).os_idle_secs, 0);
}

TEST_F(InputHooks, WithoutSystemLastInputTheHooksAloneDecide) {
  input_.last.set_unavailable();
  capture_shared.hook_events_seen = true;
  EXPECT_EQ(input_source_check_second(now(), false, 500).kind, IdleSource::since_activity);

  capture_shared.hook_events_seen = false;
  EXPECT_EQ(input_source_check_second(now(), false, 119).kind, IdleSource::none);
  EXPECT_TRUE(capture_shared.input_hook_healthy);
  EXPECT_EQ(input_source_check_second(now(), false, 120).kind, IdleSource::none);
  EXPECT_FALSE(capture_shared.input_hook_healthy);
  input_source_check_second(now(), false, 121);
  EXPECT_EQ(app->payloads("velm:capture-health"), (std::vector<Json>{Json{{"inputHook", false}}}));
}

TEST_F(InputHooks, HealthChangesAreAnnouncedOncePerChangeUnderRaces) {
  // The hook thread proves the hooks alive while the tick thread gives up on
  // them; every flip of the flag gives exactly one event.
  input_.last.set_unavailable();
  for (int round = 0; round < 100; ++round) {
    app->clear();
    capture_shared.input_hook_healthy = true;
    std::barrier sync(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        capture_shared.hook_events_seen = false;
        input_source_check_second(now(), false, 500);
      });
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&] {
        sync.arrive_and_wait();
        note_hook_alive();
      });
    for (auto& t : threads) t.join();
    int losses = 0, recoveries = 0;
    for (auto& e : app->payloads("velm:capture-health")) (e["inputHook"].get<bool>() ? recoveries : losses)++;
    // Starting healthy, the losses lead by one exactly when the flag ends false.
    ASSERT_EQ(losses - recoveries, capture_shared.input_hook_healthy ? 0 : 1);
    ASSERT_LE(losses, 2);
  }
}

}  // namespace
}  // namespace velm::capture
