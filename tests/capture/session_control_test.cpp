#include "capture/session_control.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/account.h"
#include "capture/allowed_backend.h"
#include "capture/block_seal.h"
#include "capture_fixture.h"
#include "common/crypto.h"
#include "platform/random.h"

namespace velm::capture {
namespace {

namespace fs = std::filesystem;

const std::string kHash64(64, 'a');

TEST(AllowedBackend, WholeTextComparison) {
  struct Case {
    const char* backend;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3099", true},
      {VELM_PROD_ORIGIN, true},
      {"http://127.0.0.1:3099/", false},
      {"HTTP://127.0.0.1:3099", false},
      {"http://localhost:3099", false},
      {"http://127.0.0.1:3099/api", false},
      {" http://127.0.0.1:3099", false},
      {"http://127.0.0.1:3099 ", false},
      {"https://127.0.0.1:3099", false},
      {"", false},
      {VELM_PROD_ORIGIN "/", false},
      {VELM_PROD_ORIGIN ":443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_allowed_backend(c.backend), c.allowed) << c.backend;
  std::string upper = VELM_PROD_ORIGIN;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(is_allowed_backend(upper));
}

TEST(BlockSecs, ParsingAndClamping) {
  struct Case {
    std::optional<std::string> text;
    int64_t secs;
  };
  const Case cases[] = {
      {std::nullopt, 600},
      {"", 600},
      {"45", 45},
      {"10", 30},
      {"30", 30},
      {"3600", 3600},
      {"99999", 3600},
      {"+120", 120},
      {"-5", 30},
      {"-0", 30},
      {" 60", 600},
      {"60 ", 600},
      {"abc", 600},
      {"60s", 600},
      {"1e3", 600},
      {"0x40", 600},
      {"+", 600},
      {"-", 600},
      {"+-5", 600},
      {"1234567890123456789012345", 600},
      {"9223372036854775807", 3600},
      {"9223372036854775808", 600},
      {"-9223372036854775808", 30},
      {"\xd9\xa3\xd9\xa0", 600},  // Arabic-Indic digits "30"
      {"\xff", 600},              // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(block_secs_from_text(c.text), c.secs) << (c.text ? *c.text : "<unset>");

  setenv("VELM_BLOCK_SECS", "45", 1);
  EXPECT_EQ(block_secs_from_env(), 45);
  unsetenv("VELM_BLOCK_SECS");
  EXPECT_EQ(block_secs_from_env(), 600);
}

TEST(ChainHeadDecoding, Table) {
  const std::string h = "\"" + kHash64 + "\"";
  struct Case {
    std::string text;
    std::optional<uint32_t> seq;  // none = invalid
    std::string prev_hash = "";
  };
  const std::vector<Case> cases = {
      {"{\"seq\":3,\"prev_hash\":" + h + "}", 3u, kHash64},
      {"{\"prev_hash\":" + h + ",\"seq\":3}", 3u, kHash64},
      {"{\"seq\":3,\"prev_hash\":" + h + ",\"extra\":{\"seq\":[1,2],\"x\":1}}", 3u, kHash64},
      {"[3," + h + "]", 3u, kHash64},
      {"{\"seq\":0,\"prev_hash\":\"ab\"}", 0u, "ab"},
      {"{\"seq\":4294967295,\"prev_hash\":\"ab\"}", 4294967295u, "ab"},
      {"{\"seq\":1,\"prev_hash\":\"\"}", 1u, ""},  // decodes; begin_capture then ignores it
      {" \r\n{\"seq\":1,\"prev_hash\":\"ab\"} \t\r\n", 1u, "ab"},
      {"{\"seq\":-1,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3.0,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3.5,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3e0,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":4294967296,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":123456789012345678901234,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":\"3\",\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":null,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":7}", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":[\"ab\"]}", std::nullopt},
      {"{\"seq\":3}", std::nullopt},
      {"{\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3,\"seq\":4,\"prev_hash\":\"ab\"}", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\",\"prev_hash\":\"cd\"}", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\",\"x\":1,\"x\":2}", std::nullopt},
      {"[3]", std::nullopt},
      {"[3,\"ab\",1]", std::nullopt},
      {"[\"ab\",3]", std::nullopt},
      {"[[3],\"ab\"]", std::nullopt},
      {"[3.0,\"ab\"]", std::nullopt},
      {"3", std::nullopt},
      {"\"ab\"", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"}x", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"}{}", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"}\f", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"}\v", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"} // note", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"ab\"", std::nullopt},
      {"{\"seq\":3,\"prev_hash\":\"a\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto head = decode_chain_head(c.text);
    ASSERT_EQ(head.has_value(), c.seq.has_value());
    if (head) {
      EXPECT_EQ(head->seq, *c.seq);
      EXPECT_EQ(head->prev_hash, c.prev_hash);
    }
  }
}

TEST(ChainHeadDecoding, EncodeIsCompactFieldOrderAndRoundTrips) {
  ChainHead head{7, kHash64};
  EXPECT_EQ(encode_chain_head(head), "{\"seq\":7,\"prev_hash\":\"" + kHash64 + "\"}");
  auto back = decode_chain_head(encode_chain_head(head));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, 7u);
  EXPECT_EQ(chain_head_file_name("s-1"), "chain-s-1.json");
}

// Draws many schedules for block length 600 and checks every offset against
// the range its shot may fall in.
TEST(Schedule, BoundsForBlock600) {
  platform::seed_thread_random(12345);
  CaptureSession s;
  s.block_secs = 600;
  std::set<int64_t> first_seen;
  for (int draw = 0; draw < 2000; ++draw) {
    s.screenshots_per_block = 1;
    s.shots_taken = {5};
    s.shot_attempts = {{5, 1}};
    start_block(s);
    EXPECT_TRUE(s.shots_taken.empty());
    EXPECT_TRUE(s.shot_attempts.empty());
    ASSERT_EQ(s.schedule.size(), 1u);
    ASSERT_GE(s.schedule[0], 10);
    ASSERT_LT(s.schedule[0], 60);
    first_seen.insert(s.schedule[0]);

    s.screenshots_per_block = 3;
    start_block(s);
    ASSERT_EQ(s.schedule.size(), 3u);
    EXPECT_TRUE(s.schedule[0] >= 10 && s.schedule[0] < 60) << s.schedule[0];
    EXPECT_TRUE(s.schedule[1] >= 200 && s.schedule[1] < 400) << s.schedule[1];
    EXPECT_TRUE(s.schedule[2] >= 400 && s.schedule[2] < 600) << s.schedule[2];

    s.screenshots_per_block = 200;
    start_block(s);
    ASSERT_TRUE(std::is_sorted(s.schedule.begin(), s.schedule.end()));
    ASSERT_EQ(std::adjacent_find(s.schedule.begin(), s.schedule.end()), s.schedule.end());
    ASSERT_LE(s.schedule.size(), 200u);
    EXPECT_EQ(s.schedule.front(), 10);  // shots 1 and 2 are exactly 10
    EXPECT_LT(s.schedule.back(), 600);
    // Shot i >= 4 lies in its own 3-second slice [3i, 3i + 3).
    for (int64_t i = 4; i < 200; ++i) {
      auto it = std::lower_bound(s.schedule.begin(), s.schedule.end(), 3 * i);
      ASSERT_TRUE(it != s.schedule.end() && *it < 3 * i + 3) << "slice " << i;
    }
  }
  // The first shot's range is [10, 60): both ends are reached, nothing outside.
  EXPECT_EQ(*first_seen.begin(), 10);
  EXPECT_EQ(*first_seen.rbegin(), 59);
}

TEST(Schedule, EdgeCounts) {
  CaptureSession s;
  s.block_secs = 600;
  s.screenshots_per_block = 0;
  s.schedule = {1, 2};
  start_block(s);
  EXPECT_TRUE(s.schedule.empty());

  s.block_secs = 30;
  s.screenshots_per_block = 1;
  for (int i = 0; i < 200; ++i) {
    start_block(s);
    ASSERT_EQ(s.schedule.size(), 1u);
    ASSERT_TRUE(s.schedule[0] >= 10 && s.schedule[0] < 30);
  }

  // Far more shots than seconds: one-second slices, cut off where no offset
  // could ever come due, so the draw stays small.
  s.screenshots_per_block = 4294967295u;
  start_block(s);
  EXPECT_EQ(s.schedule.front(), 10);
  EXPECT_EQ(s.schedule.back(), 30 + 3600 - 1);
  EXPECT_EQ(s.schedule.size(), static_cast<size_t>(30 + 3600 - 10));
}

class BeginCapture : public CaptureWorld {};

TEST_F(BeginCapture, RefusalsInCheckOrderChangeNothing) {
  set_account_from_token("earlier-token");
  const auto earlier_key = current_account_key();
  struct Case {
    const char* name;
    std::string backend, token, session_id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"trailing slash, empty token", "http://127.0.0.1:3099/", "", "a/b", "backend not allowed"},
      {"upper case", "HTTP://127.0.0.1:3099", "t", "s", "backend not allowed"},
      {"blank token", kDev, "  \t ", "a/b", "missing token"},
      {"empty token", kDev, "", "s", "missing token"},
      {"slash", kDev, "new-token", "a/b", kErrBadSessionId},
      {"backslash", kDev, "new-token", "a\\b", kErrBadSessionId},
      {"colon", kDev, "new-token", "c:x", kErrBadSessionId},
      {"dot-dot path", kDev, "new-token", "../x", kErrBadSessionId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = args(c.session_id);
    a.backend = c.backend;
    a.token = c.token;
    auto st = begin_capture(app, a);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(current_account_key(), earlier_key);
    EXPECT_FALSE(capture_shared.tracking);
    EXPECT_FALSE(*capture_shared.session.lock());
  }
  EXPECT_FALSE(fs::exists(data_.path() / "users"));
  EXPECT_TRUE(app->events().empty());
}

TEST_F(BeginCapture, NoQueueDirStillChangesTheAccountKey) {
  auto homeless = std::make_shared<testing::RecordingApp>(std::nullopt);
  auto st = begin_capture(homeless, args());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "no queue dir for this account");
  EXPECT_EQ(current_account_key(), derive_account_key("token-1"));
  EXPECT_FALSE(capture_shared.tracking);
  EXPECT_FALSE(*capture_shared.session.lock());
}

TEST_F(BeginCapture, InstallsSessionAndResetsIdleValues) {
  setenv("VELM_BLOCK_SECS", "45", 1);
  capture_shared.last_activity_secs = 5;
  capture_shared.idle_reported = true;
  capture_shared.away_secs = 77;
  capture_shared.input_hook_healthy = false;
  capture_shared.hook_events_seen = true;
  capture_shared.screenshots_ok = false;

  auto a = args();
  a.token = " token-1 ";
  a.screenshotsPerBlock = 2;
  a.blur = true;
  a.idleMinutes = 7;
  a.baseElapsedSecs = 125;
  // Two draws may land on the same second and merge; this seed keeps them apart.
  platform::seed_thread_random(7);
  ASSERT_TRUE(begin_capture(app, a).ok());

  const int64_t now = unix_secs(clock_->utc_now());
  EXPECT_TRUE(capture_shared.tracking);
  EXPECT_EQ(capture_shared.last_activity_secs, now);
  EXPECT_EQ(capture_shared.last_tick_secs, now);
  EXPECT_EQ(capture_shared.away_counted_until_secs, now);
  EXPECT_FALSE(capture_shared.idle_reported);
  EXPECT_EQ(capture_shared.away_secs, 0);
  // Hook and screenshot health survive a new session.
  EXPECT_FALSE(capture_shared.input_hook_healthy);
  EXPECT_TRUE(capture_shared.hook_events_seen);
  EXPECT_FALSE(capture_shared.screenshots_ok);

  const fs::path queue = data_.path() / "users" / derive_account_key(" token-1 ") / "queue";
  EXPECT_TRUE(fs::is_directory(queue));
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.token, " token-1 ");
    EXPECT_EQ(s.backend, kDev);
    EXPECT_EQ(s.session_id, a.sessionId);
    EXPECT_EQ(s.screenshots_per_block, 2u);
    EXPECT_TRUE(s.blur);
    EXPECT_EQ(s.block_secs, 45);
    EXPECT_EQ(s.idle_secs, 420);
    EXPECT_EQ(s.base_elapsed_secs, 125);
    EXPECT_EQ(s.queue_dir, queue);
    EXPECT_EQ(s.seq, 0u);
    EXPECT_EQ(s.prev_hash, "GENESIS");
    EXPECT_EQ(s.block_start, clock_->utc_now());
    EXPECT_EQ(s.started, clock_->monotonic());
    EXPECT_EQ(s.block_unbiased_ns, clock_->unbiased_interrupt_time() * 100);
    EXPECT_EQ(s.block_interrupt_ns, clock_->interrupt_time() * 100);
    EXPECT_EQ(s.block_wall_ms, unix_millis(clock_->utc_now()));
    EXPECT_EQ(s.schedule.size(), 2u);
  });
  EXPECT_TRUE(app->payloads("velm:chain-resumed").empty());
}

TEST_F(BeginCapture, IdleAndBaseElapsedClamping) {
  const std::pair<int64_t, int64_t> idle[] = {{0, 60}, {-4, 60}, {1, 60}, {30, 1800}, {60, 3600}, {61, 3600}};
  for (auto [minutes, secs] : idle) {
    auto a = args();
    a.idleMinutes = minutes;
    ASSERT_TRUE(begin_capture(app, a).ok());
    with_session([&](CaptureSession& s) { EXPECT_EQ(s.idle_secs, secs) << minutes; });
  }
  const std::pair<std::optional<int64_t>, int64_t> base[] = {{std::nullopt, 0}, {0, 0}, {-9, 0}, {1, 1}, {3600, 3600}};
  for (auto [given, secs] : base) {
    auto a = args();
    a.baseElapsedSecs = given;
    ASSERT_TRUE(begin_capture(app, a).ok());
    with_session([&](CaptureSession& s) { EXPECT_EQ(s.base_elapsed_secs, secs); });
  }
}

TEST_F(BeginCapture, StoredChainHeadIsResumedOnlyWhenValid) {
  set_account_from_token("token-1");
  const fs::path queue = *account_queue_dir(app);
  fs::create_directories(queue);
  const std::string id = args().sessionId;
  struct Case {
    std::string file;  // empty = no file
    uint32_t seq;
    std::string prev_hash;
    bool event;
  };
  const std::vector<Case> cases = {
      {"{\"seq\":3,\"prev_hash\":\"" + kHash64 + "\",\"more\":true}", 3, kHash64, true},
      {"[9,\"" + kHash64 + "\"]", 9, kHash64, true},
      {"{\"seq\":3,\"prev_hash\":\"\"}", 0, "GENESIS", false},
      {"{\"seq\":-3,\"prev_hash\":\"" + kHash64 + "\"}", 0, "GENESIS", false},
      {"{\"seq\":3.5,\"prev_hash\":\"" + kHash64 + "\"}", 0, "GENESIS", false},
      {"{\"seq\":4294967296,\"prev_hash\":\"" + kHash64 + "\"}", 0, "GENESIS", false},
      {"{\"seq\":3,\"prev_ha", 0, "GENESIS", false},  // truncated
      {"", 0, "GENESIS", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    app->clear();
    fs::remove(chain_head_path(queue, id));
    if (!c.file.empty()) std::ofstream(chain_head_path(queue, id)) << c.file;
    ASSERT_TRUE(begin_capture(app, args(id)).ok());
    with_session([&](CaptureSession& s) {
      EXPECT_EQ(s.seq, c.seq);
      EXPECT_EQ(s.prev_hash, c.prev_hash);
    });
    auto events = app->payloads("velm:chain-resumed");
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(events[0], (Json{{"sessionId", id}, {"sequenceNo", c.seq}}));
    }
  }
}

TEST_F(BeginCapture, TakesOverADamagedSessionCell) {
  try {
    auto cell = capture_shared.session.lock();
    throw std::runtime_error("failure under the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(capture_shared.session.lock().damaged());
  ASSERT_TRUE(begin_capture(app, args()).ok());
  auto cell = capture_shared.session.lock();
  EXPECT_FALSE(cell.damaged());
  EXPECT_TRUE(*cell);
}

TEST_F(BeginCapture, ReplacesARunningSessionWithoutSealingIt) {
  ASSERT_TRUE(begin_capture(app, args("first")).ok());
  clock_->advance(std::chrono::seconds(600));
  finalise_block(false);  // leaves a chain head for "first"
  with_session([](CaptureSession& s) {
    s.keyboard_secs.insert(unix_secs(s.block_start) + 1);
    s.app_usage["Editor"] = 5;
  });
  const fs::path queue = *account_queue_dir(app);
  const auto queued_before = count_block_files(queue);  // the ordinary seal's own hand-off
  ASSERT_TRUE(begin_capture(app, args("second")).ok());
  with_session([](CaptureSession& s) {
    EXPECT_EQ(s.session_id, "second");
    EXPECT_EQ(s.seq, 0u);
    EXPECT_TRUE(s.keyboard_secs.empty());
    EXPECT_TRUE(s.app_usage.empty());
  });
  EXPECT_TRUE(fs::exists(chain_head_path(queue, "first")));
  EXPECT_EQ(count_block_files(queue), queued_before);
}

class StopCapture : public CaptureWorld {};

TEST_F(StopCapture, WithoutSessionDoesNothing) {
  capture_shared.tracking = true;  // a stale flag is still cleared
  stop_capture();
  EXPECT_FALSE(capture_shared.tracking);
  EXPECT_FALSE(*capture_shared.session.lock());
  EXPECT_TRUE(fs::is_empty(data_.path()));
  EXPECT_TRUE(end_capture_body().is_null());
  EXPECT_TRUE(app->events().empty());
}

TEST_F(StopCapture, DeletesChainHeadAndDropsSession) {
  ASSERT_TRUE(begin_capture(app, args()).ok());
  clock_->advance(std::chrono::seconds(600));
  finalise_block(false);
  fs::path head;
  with_session([&](CaptureSession& s) { head = chain_head_path(s.queue_dir, s.session_id); });
  ASSERT_TRUE(fs::exists(head));
  const fs::path leftover = head.string() + ".tmp";  // as a crash mid-write leaves it
  std::ofstream(leftover) << "{\"seq\":";
  EXPECT_TRUE(end_capture_body().is_null());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(capture_shared.tracking);
  EXPECT_FALSE(*capture_shared.session.lock());
  EXPECT_FALSE(fs::exists(head));
  // A later start with the same id begins a new chain.
  ASSERT_TRUE(begin_capture(app, args()).ok());
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.seq, 0u);
    EXPECT_EQ(s.prev_hash, "GENESIS");
  });
  EXPECT_TRUE(app->payloads("velm:chain-resumed").empty());
}

TEST_F(StopCapture, DamagedCellIsLeftAlone) {
  ASSERT_TRUE(begin_capture(app, args()).ok());
  try {
    auto cell = capture_shared.session.lock();
    throw std::runtime_error("failure under the lock");
  } catch (const std::runtime_error&) {
  }
  stop_capture();
  EXPECT_FALSE(capture_shared.tracking);
  auto cell = capture_shared.session.lock();
  EXPECT_TRUE(cell.damaged());
  EXPECT_TRUE(*cell);
}

TEST_F(StopCapture, EventsAreDroppedWithoutAHandleOrWithADamagedOne) {
  capture_shared.app.lock()->reset();
  emit_capture_event("velm:tick", Json::object());  // no handle: dropped, no failure
  *capture_shared.app.lock() = app;
  try {
    auto cell = capture_shared.app.lock();
    throw std::runtime_error("failure under the lock");
  } catch (const std::runtime_error&) {
  }
  emit_capture_event("velm:tick", Json::object());
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
}  // namespace velm::capture
