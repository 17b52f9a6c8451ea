// The native pipeline end to end: ticks with scripted input and two fake
// monitors seal 30-second blocks, the hand-off sends or queues them, sync
// passes drain the queue into the loopback backend.
#include <gtest/gtest.h>

#include <algorithm>

#include "capture/capture_state.h"
#include "capture/session_control.h"
#include "pipeline_checks.h"
#include "sync/sync_state.h"

namespace velm::testing {
namespace {

constexpr const char* kSession = "5d7e2a10-3c4b-4f8e-9a61-0b2c3d4e5f60";
constexpr int64_t kBlock = 30;

sync::SyncState sync_state() {
  std::lock_guard lock(sync::sync_shared.state_mutex);
  return sync::sync_shared.state;
}

TEST(Pipeline, OfflineBlocksQueueOnDiskAndDrainInChainOrderWhenTheBackendReturns) {
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());

  // Four blocks sealed while the backend is down, and most of a fifth, whose
  // screenshot (due within its first 30 s) is already taken.
  w.run_secs(4 * kBlock + kBlock - 1);
  auto files = w.queue_files();
  EXPECT_EQ(count_prefix(files, "block-"), 4u);
  EXPECT_EQ(count_prefix(files, "shot-"), 8u);  // one pass per block, two monitors
  EXPECT_EQ(count_prefix(files, "chain-"), 1u);
  auto st = sync_state();
  EXPECT_GT(st.failures, 1u);  // the direct sends and the passes that got past the gate
  EXPECT_EQ(w.backend.count("/screenshots/presign"), 0u);

  // The user stops while still offline: the last block is queued without any
  // request, and the gate is opened for it.
  const size_t requests_before_stop = w.backend.requests().size();
  capture::stop_capture();
  EXPECT_EQ(w.backend.requests().size(), requests_before_stop);
  EXPECT_EQ(sync_state().next_retry_at, 0);
  files = w.queue_files();
  EXPECT_EQ(count_prefix(files, "block-"), 5u);
  EXPECT_EQ(count_prefix(files, "shot-"), 10u);
  EXPECT_EQ(count_prefix(files, "chain-"), 0u);
  const auto expected_shots = queued_shots(w);
  ASSERT_EQ(expected_shots.size(), 10u);

  w.set_backend_up(true);
  w.sync_for(5);

  auto blocks = w.accepted_blocks();
  EXPECT_EQ(seqs_of(blocks), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  expect_chain(blocks, kSession);
  EXPECT_EQ(uploaded_shots(w.backend), expected_shots);  // each one, once, with its bytes
  EXPECT_EQ(w.backend.count("/sync/app-usage"), 5u);
  EXPECT_TRUE(w.queue_files().empty());

  st = sync_state();
  EXPECT_EQ(st.failures, 0u);
  EXPECT_FALSE(st.last_error.has_value());
  auto events = w.app()->payloads(sync::kSyncStateEvent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["pending"], 0);
  EXPECT_EQ(events.back()["online"], true);

  // Nothing is sent again by later passes.
  const size_t settled = w.backend.requests().size();
  w.sync_for(60);
  EXPECT_EQ(w.backend.requests().size(), settled);
}

// A process killed in the middle of a block (no stop) leaves its chain head and
// queued blocks on disk; the restarted process, or a second begin_capture in
// the same one, continues the chain from the stored head.
class KilledMidBlock : public ::testing::TestWithParam<bool> {};

TEST_P(KilledMidBlock, ChainContinuesFromTheStoredHeadAndNothingSealedIsLostOrSentTwice) {
  const bool restart_process = GetParam();
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(2 * kBlock + 20);  // blocks 0 and 1 queued, block 2 open with its shots in memory
  auto files = w.queue_files();
  ASSERT_EQ(count_prefix(files, "block-"), 2u);
  auto offline_shots = queued_shots(w);
  ASSERT_EQ(offline_shots.size(), 4u);

  if (restart_process) w.restart_process();
  w.set_backend_up(true);
  w.app()->clear();
  ASSERT_TRUE(w.begin(kSession).ok());
  auto resumed = w.app()->payloads("velm:chain-resumed");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["sequenceNo"], 2);
  EXPECT_EQ(resumed[0]["sessionId"], kSession);

  w.run_secs(2 * kBlock);  // blocks 2 and 3, sent at once
  capture::stop_capture();  // block 4, queued
  w.sync_for(5);

  auto blocks = w.accepted_blocks();
  if (restart_process) {
    // The new process's first pass (its gate starts open) drains the queue
    // before its first block ends.
    EXPECT_EQ(seqs_of(blocks), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  } else {
    // Same process: the offline back-off still holds the sync thread, so the
    // drain after block 2's direct send delivers the queued blocks.
    EXPECT_EQ(seqs_of(blocks), (std::vector<uint32_t>{2, 0, 1, 3, 4}));
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Json& a, const Json& b) { return a["sequenceNo"] < b["sequenceNo"]; });
  expect_chain(blocks, kSession);

  auto uploaded = uploaded_shots(w.backend);
  // Two each for blocks 0 to 3; block 4 is stopped before its shot is due, and
  // the open block of the killed session was never sealed.
  EXPECT_EQ(uploaded.size(), 8u);
  for (const auto& [key, bytes] : offline_shots) {
    ASSERT_TRUE(uploaded.count(key)) << std::get<2>(key);
    EXPECT_EQ(uploaded.at(key), bytes);
  }
  EXPECT_TRUE(w.queue_files().empty());
}

INSTANTIATE_TEST_SUITE_P(Pipeline, KilledMidBlock, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RestartedProcess" : "SameProcess"; });

}  // namespace
}  // namespace velm::testing
