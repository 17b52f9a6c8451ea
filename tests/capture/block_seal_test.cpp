#include "capture/block_seal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "capture/account.h"
#include "capture/chain_head.h"
#include "capture_fixture.h"
#include "common/crypto.h"
#include "platform/fake/fake_files.h"

namespace velm::capture {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Seal : public CaptureWorld {
 protected:
  // A session whose block starts now, at a whole second.
  CaptureSession session(int64_t block_secs = 600) {
    return new_capture_session("tok", kDev, "S", 0, false, 300, data_.path(), block_secs, 0, std::nullopt);
  }
  int64_t start_s(const CaptureSession& s) const { return unix_secs(s.block_start); }
};

struct PctCase {
  const char* name;
  std::vector<int64_t> keyboard, mouse, os;  // offsets from the block start
  int64_t length;
  double kb, mouse_pct, act;
  int64_t idle;
};

TEST_F(Seal, PercentagesAndIdle) {
  std::vector<int64_t> every;
  for (int64_t i = 0; i < 600; ++i) every.push_back(i);
  const std::vector<PctCase> cases = {
      {"no input", {}, {}, {}, 600, 0.0, 0.0, 0.0, 600},
      {"input every second, share capped", every, every, {}, 600, 100.0, 100.0, 100.0, 0},
      {"two keyboard seconds make four active", {100, 101}, {}, {}, 600, 0.33, 0.0, 0.67, 596},
      {"input in the last second", {}, {}, {600}, 600, 0.0, 0.0, 0.17, 599},
      {"second before the window lends its span", {-1}, {}, {}, 600, 0.0, 0.0, 0.33, 598},
      {"seconds after the window count nothing", {700}, {900}, {}, 600, 0.0, 0.0, 0.0, 600},
      {"0.125 rounds half away from zero", {5}, {}, {}, 800, 0.13, 0.0, 0.38, 797},
      {"keyboard and mouse overlap once", {10}, {10, 11}, {}, 600, 0.17, 0.33, 0.67, 596},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session();
    const int64_t t0 = start_s(s);
    for (auto o : c.keyboard) s.keyboard_secs.insert(t0 + o);
    for (auto o : c.mouse) s.mouse_secs.insert(t0 + o);
    for (auto o : c.os) s.os_input_secs.insert(t0 + o);
    clock_->advance(seconds(c.length));
    auto sealed = seal_open_block(s, std::nullopt, true);
    const auto& r = sealed.record;
    EXPECT_EQ(r.keyboardPct, c.kb);
    EXPECT_EQ(r.mousePct, c.mouse_pct);
    EXPECT_EQ(r.activityPct, c.act);
    EXPECT_EQ(r.idleSeconds, c.idle);
    EXPECT_EQ(r.creditedSeconds, static_cast<uint64_t>(c.length));
    EXPECT_EQ(r.suspendedSeconds, 0u);
    EXPECT_EQ(r.clockSkewSeconds, 0);
    EXPECT_EQ(r.pauseDefinitionSecs, 3);
  }
}

TEST_F(Seal, PctHelper) {
  EXPECT_EQ(block_pct(1, 800), 0.13);
  EXPECT_EQ(block_pct(3, 800), 0.38);
  EXPECT_EQ(block_pct(5, 1600), 0.31);
  EXPECT_EQ(block_pct(2, 3), 66.67);
  EXPECT_EQ(block_pct(1, 3), 33.33);
  EXPECT_EQ(block_pct(900, 600), 100.0);
}

TEST_F(Seal, ThreeClocks) {
  {
    SCOPED_TRACE("sleep: awake 200 s, asleep 300 s");
    auto s = session();
    for (int64_t i = 0; i < 200; ++i) s.keyboard_secs.insert(start_s(s) + i);
    clock_->advance(seconds(200));
    clock_->suspend(seconds(300));
    auto r = seal_open_block(s, std::nullopt, true).record;
    EXPECT_EQ(r.creditedSeconds, 200u);
    EXPECT_EQ(r.suspendedSeconds, 300u);
    EXPECT_EQ(r.clockSkewSeconds, 0);
    EXPECT_EQ(r.keyboardPct, 100.0);  // a share of the awake time
    EXPECT_EQ(r.idleSeconds, 0);
  }
  {
    SCOPED_TRACE("wall clock set forward one hour");
    auto s = session();
    clock_->advance(seconds(300));
    clock_->jump_wall(seconds(3600));
    clock_->advance(seconds(300));
    auto r = seal_open_block(s, std::nullopt, true).record;
    EXPECT_EQ(r.clockSkewSeconds, 3600);
    EXPECT_EQ(r.creditedSeconds, 600u);
    EXPECT_EQ(r.idleSeconds, 600);
  }
  {
    SCOPED_TRACE("wall clock set back");
    auto s = session();
    clock_->advance(seconds(100));
    clock_->jump_wall(-seconds(50));
    EXPECT_EQ(seal_open_block(s, std::nullopt, true).record.clockSkewSeconds, -50);
  }
  {
    SCOPED_TRACE("seal within the first second");
    auto s = session();
    s.keyboard_secs.insert(start_s(s));
    clock_->advance(milliseconds(400));
    auto r = seal_open_block(s, std::nullopt, true).record;
    EXPECT_EQ(r.creditedSeconds, 0u);
    EXPECT_EQ(r.keyboardPct, 100.0);  // L = 1
    EXPECT_EQ(r.idleSeconds, 0);
  }
}

TEST(SealClocks, WallClockBefore1970CountsAsZero) {
  testing::ScopedCaptureReset reset;
  platform::FakeClock fake(UtcTime(seconds(-10)));
  platform::set_clock(&fake);
  auto s = new_capture_session("t", "b", "S", 0, false, 300, "/nonexistent", 600, 0, std::nullopt);
  EXPECT_EQ(s.block_wall_ms, 0);
  fake.advance(seconds(20));
  auto r = seal_open_block(s, std::nullopt, true).record;
  platform::set_clock(nullptr);
  EXPECT_EQ(r.creditedSeconds, 20u);
  EXPECT_EQ(r.clockSkewSeconds, -10);  // the 10 s before 1970 were lost
  EXPECT_EQ(r.blockStart, "1969-12-31T23:59:50.000Z");
}

TEST_F(Seal, SyntheticOnlySeconds) {
  EXPECT_EQ(count_synthetic_only_secs({1, 2, 3, 4}, {3}, {2}), 2);
  EXPECT_EQ(count_synthetic_only_secs({}, {1}, {1}), 0);
  auto s = session();
  const int64_t t0 = start_s(s);
  // Outside the window still counts; a second with real mouse input does not.
  s.synthetic_secs = {t0 - 100, t0 + 5, t0 + 6};
  s.mouse_secs = {t0 + 6};
  clock_->advance(seconds(600));
  auto r = seal_open_block(s, std::nullopt, true).record;
  EXPECT_EQ(r.syntheticInputSecs, 2);
  EXPECT_EQ(r.activityPct, 0.5);  // synthetic seconds are never active
}

TEST_F(Seal, NonFinalSealMovesTheChainAndOpensTheNextBlock) {
  auto s = new_capture_session("tok", kDev, "S", 3, true, 300, data_.path(), 600, 0, std::nullopt);
  s.keyboard_secs = {start_s(s) + 1};
  s.mouse_secs = {start_s(s) + 2};
  s.os_input_secs = {start_s(s) + 3};
  s.synthetic_secs = {start_s(s) + 4};
  s.shots.push_back(PendingShot{Bytes{1, 2}, s.block_start, 0});
  s.app_usage = {{"Editor", 30}, {"Browser", 12}};
  s.url_usage = {{"example.org", 12}};
  s.shots_taken = {15};
  clock_->advance(seconds(600));
  const UtcTime now = clock_->utc_now();

  auto sealed = seal_open_block(s, std::string("MouseJiggler.exe"), false);
  EXPECT_EQ(sealed.record.sequenceNo, 0u);
  EXPECT_EQ(sealed.record.prevHash, "GENESIS");
  EXPECT_EQ(sealed.record.jigglerProcess, "MouseJiggler.exe");
  EXPECT_EQ(sealed.seq, 0u);
  EXPECT_EQ(sealed.session_id, "S");
  EXPECT_EQ(sealed.token, "tok");
  EXPECT_EQ(sealed.backend, kDev);
  EXPECT_TRUE(sealed.blur);
  EXPECT_EQ(sealed.queue_dir, data_.path());
  EXPECT_EQ(sealed.shots.size(), 1u);
  std::map<std::string, int64_t> apps(sealed.app_usage.begin(), sealed.app_usage.end());
  EXPECT_EQ(apps, (std::map<std::string, int64_t>{{"Editor", 30}, {"Browser", 12}}));
  EXPECT_EQ(sealed.url_usage.size(), 1u);

  EXPECT_EQ(s.seq, 1u);
  EXPECT_EQ(s.prev_hash, sealed.record.hash);
  EXPECT_EQ(s.block_start, now);
  EXPECT_EQ(format_rfc3339(s.block_start), sealed.record.blockEnd);
  EXPECT_EQ(s.block_unbiased_ns, clock_->unbiased_interrupt_time() * 100);
  EXPECT_EQ(s.block_interrupt_ns, clock_->interrupt_time() * 100);
  EXPECT_EQ(s.block_wall_ms, unix_millis(now));
  EXPECT_TRUE(s.keyboard_secs.empty() && s.mouse_secs.empty() && s.os_input_secs.empty() && s.synthetic_secs.empty());
  EXPECT_TRUE(s.shots.empty() && s.app_usage.empty() && s.url_usage.empty());
  EXPECT_TRUE(s.shots_taken.empty());
  EXPECT_EQ(s.schedule.size(), 3u);
  EXPECT_EQ(read_all(chain_head_path(data_.path(), "S")), encode_chain_head({1, sealed.record.hash}));
}

TEST_F(Seal, FinalSealLeavesTheChainWhereItIs) {
  auto s = session();
  s.keyboard_secs = {start_s(s) + 1};
  s.app_usage = {{"Editor", 3}};
  clock_->advance(seconds(60));
  auto sealed = seal_open_block(s, std::nullopt, true);
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.prev_hash, "GENESIS");
  EXPECT_FALSE(fs::exists(chain_head_path(data_.path(), "S")));
  EXPECT_TRUE(s.app_usage.empty());
  EXPECT_EQ(s.keyboard_secs.size(), 1u);  // only a next block clears the input sets
  EXPECT_FALSE(sealed.record.jigglerProcess);
}

TEST(Jiggler, FirstListedMatchWinsWithItsCapitals) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {{"bash", "MouseJiggler.exe"}, "MouseJiggler.exe"},
      {{"bash", "Xwiggler", "MouseJiggler.exe"}, "Xwiggler"},
      {{"CAFFEINE"}, "CAFFEINE"},
      {{"Move Mouse.exe"}, "Move Mouse.exe"},
      {{"auto clicker"}, "auto clicker"},
      {{"AUTOCLIC\xe2\x84\xaa" "ER"}, "AUTOCLIC\xe2\x84\xaa" "ER"},  // Kelvin sign lower-cases to k
      {{"PressPlay", "movemouse"}, "PressPlay"},
      {{"bash", "firefox-esr", "\xff\xfe"}, std::nullopt},
      {{"mouse jiggle"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_jiggler(c.names), c.found);
}

class Finalise : public CaptureWorld {};

TEST_F(Finalise, ScansProcessesEvenWithoutSessionAndSkipsADamagedList) {
  processes_->set_names({"bash", "caffeine"});
  finalise_block(false);  // no session: only the scan
  EXPECT_EQ(processes_->refreshes(), 1);
  EXPECT_EQ(*capture_shared.process_list.lock(), (std::vector<std::string>{"bash", "caffeine"}));
  EXPECT_TRUE(fs::is_empty(data_.path()));

  try {
    auto list = capture_shared.process_list.lock();
    throw std::runtime_error("failure under the lock");
  } catch (const std::runtime_error&) {
  }
  finalise_block(false);
  EXPECT_EQ(processes_->refreshes(), 1);
}

// Two ordinary seals in a row, each hash recomputed here from the canonical
// text, then a crash (no stop) and a new start with the same session id.
TEST_F(Finalise, ChainOfTwoBlocksResumesAfterACrash) {
  const std::string id = "8f14e45f-ceea-4a7b-9c3d-5b2a1e0f6d7c";
  ASSERT_TRUE(begin_capture(app, args(id)).ok());
  const fs::path queue = *account_queue_dir(app);
  const std::string t0 = format_rfc3339(clock_->utc_now());
  clock_->advance(seconds(600));
  const std::string t1 = format_rfc3339(clock_->utc_now());
  finalise_block(false);

  const std::string hash0 = sha256_hex("GENESIS" + id + "|0|" + t0 + "|" + t1 + "|0.00|0.00|0.00|600");
  EXPECT_EQ(read_all(queue / ("chain-" + id + ".json")), "{\"seq\":1,\"prev_hash\":\"" + hash0 + "\"}");

  with_session([&](CaptureSession& s) { s.keyboard_secs.insert(unix_secs(s.block_start) + 10); });
  clock_->advance(seconds(600));
  const std::string t2 = format_rfc3339(clock_->utc_now());
  finalise_block(false);
  const std::string hash1 = sha256_hex(hash0 + id + "|1|" + t1 + "|" + t2 + "|0.17|0.00|0.50|597");
  EXPECT_EQ(read_all(queue / ("chain-" + id + ".json")), "{\"seq\":2,\"prev_hash\":\"" + hash1 + "\"}");
  for (const auto& e : fs::directory_iterator(queue))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();

  // The process dies here; the next start with the same id continues the chain.
  ASSERT_TRUE(begin_capture(app, args(id)).ok());
  EXPECT_EQ(app->payloads("velm:chain-resumed"), (std::vector<Json>{{{"sessionId", id}, {"sequenceNo", 2}}}));
  with_session([&](CaptureSession& s) {
    EXPECT_EQ(s.seq, 2u);
    EXPECT_EQ(s.prev_hash, hash1);
    EXPECT_EQ(s.block_start, clock_->utc_now());
  });
  clock_->advance(seconds(600));
  const std::string t3 = format_rfc3339(clock_->utc_now());
  finalise_block(false);
  const std::string hash2 = sha256_hex(hash1 + id + "|2|" + t2 + "|" + t3 + "|0.00|0.00|0.00|600");
  EXPECT_EQ(read_all(queue / ("chain-" + id + ".json")), "{\"seq\":3,\"prev_hash\":\"" + hash2 + "\"}");
}

TEST_F(Finalise, FailedChainHeadWriteIsIgnoredAndRetriedNextSeal) {
  platform::ScopedFaultyFiles files;
  files->fail(platform::FaultyFileSystem::Op::Write, [](const fs::path& p) {
    return p.filename().string().rfind("chain-", 0) == 0;
  });
  ASSERT_TRUE(begin_capture(app, args("S")).ok());
  const fs::path head = chain_head_path(*account_queue_dir(app), "S");
  clock_->advance(seconds(600));
  finalise_block(false);
  EXPECT_FALSE(fs::exists(head));
  with_session([&](CaptureSession& s) { EXPECT_EQ(s.seq, 1u); });

  files->clear();
  clock_->advance(seconds(600));
  finalise_block(false);
  auto stored = decode_chain_head(read_all(head));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->seq, 2u);
}

TEST(ActivityBlockJson, SortedKeysAndNumberForms) {
  ActivityBlock b;
  b.blockStart = "2025-03-04T09:10:11.123Z";
  b.blockEnd = "2025-03-04T09:20:11.123Z";
  b.keyboardPct = 100.0;
  b.mousePct = 37.5;
  b.activityPct = 66.67;
  b.idleSeconds = 0;
  b.sequenceNo = 4;
  b.prevHash = "GENESIS";
  b.hash = "h";
  b.creditedSeconds = 600;
  b.suspendedSeconds = 0;
  b.clockSkewSeconds = -2;
  b.syntheticInputSecs = 1;
  EXPECT_EQ(json_to_text(serialize_activity_block(b)),
            "{\"activityPct\":66.67,\"blockEnd\":\"2025-03-04T09:20:11.123Z\","
            "\"blockStart\":\"2025-03-04T09:10:11.123Z\",\"clockSkewSeconds\":-2,\"creditedSeconds\":600,"
            "\"hash\":\"h\",\"idleSeconds\":0,\"keyboardPct\":100.0,\"mousePct\":37.5,\"pauseDefinitionSecs\":3,"
            "\"prevHash\":\"GENESIS\",\"sequenceNo\":4,\"suspendedSeconds\":0,\"syntheticInputSecs\":1}");
  b.keyboardPct = 0.0;
  b.jigglerProcess = "MouseJiggler.exe";
  auto text = json_to_text(serialize_activity_block(b));
  EXPECT_NE(text.find("\"jigglerProcess\":\"MouseJiggler.exe\",\"keyboardPct\":0.0,"), std::string::npos) << text;
}

TEST(CanonicalText, TwoDecimalsEverywhere) {
  ActivityBlock b;
  b.sequenceNo = 12;
  b.blockStart = "A";
  b.blockEnd = "B";
  b.keyboardPct = 100.0;
  b.mousePct = 12.5;
  b.activityPct = 0.0;
  b.idleSeconds = 42;
  EXPECT_EQ(canonical_hash_text("sid", b), "sid|12|A|B|100.00|12.50|0.00|42");
}

}  // namespace
}  // namespace velm::capture
