// Faults along the pipeline: a full disk, a read-only queue directory, a crash
// in the middle of a block file write, and a clock that jumps. Each case checks
// what happens to the files already on disk and what the backend receives.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "capture/account.h"
#include "capture/session_control.h"
#include "pipeline_checks.h"
#include "platform/fake/fake_files.h"

namespace velm::testing {
namespace {

namespace fs = std::filesystem;
using platform::FaultyFileSystem;

constexpr const char* kSession = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr int64_t kBlock = 30;

std::map<std::string, std::string> snapshot(const PipelineWorld& w) {
  std::map<std::string, std::string> out;
  for (const auto& name : w.queue_files()) out[name] = *read_text_file(w.queue_dir() / name);
  return out;
}

FaultyFileSystem::Predicate under(fs::path dir) {
  return [dir = std::move(dir)](const fs::path& p) {
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
  };
}

std::string file_of(const std::string& kind, uint32_t seq) {
  return kind == "block" ? "block-" + std::string(kSession) + "-" + std::to_string(seq) + ".json"
                         : "shot-" + std::string(kSession) + "-" + std::to_string(seq) + "-" + kind + ".webp";
}

TEST(PipelineFaults, FullDiskLosesOnlyTheBlockThatCouldNotBeWrittenAndKeepsEverythingOnDisk) {
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(2 * kBlock);  // blocks 0 and 1 queued
  const auto before = snapshot(w);
  ASSERT_EQ(count_prefix(w.queue_files(), "block-"), 2u);

  {
    platform::ScopedFaultyFiles disk;
    disk->fail(FaultyFileSystem::Op::Write, under(w.queue_dir().parent_path()), "No space left on device");
    w.run_secs(kBlock);  // block 2: its shots, its block file and the chain head cannot be written
    EXPECT_EQ(snapshot(w), before);  // nothing written, nothing earlier touched
  }
  w.run_secs(kBlock);  // space again: block 3 queued, chain head rewritten
  capture::stop_capture();
  w.set_backend_up(true);
  w.sync_for(5);

  auto blocks = w.accepted_blocks();
  ASSERT_EQ(seqs_of(blocks), (std::vector<uint32_t>{0, 1, 3, 4}));
  // The chain still links every block to its true predecessor: block 3 names
  // the hash of block 2, which never reached the backend.
  expect_chain({blocks[0], blocks[1]}, kSession);
  EXPECT_NE(blocks[2]["prevHash"], blocks[1]["hash"]);
  EXPECT_EQ(blocks[3]["prevHash"], blocks[2]["hash"]);
  EXPECT_EQ(uploaded_shots(w.backend).size(), 6u);  // blocks 0, 1 and 3
  EXPECT_TRUE(w.queue_files().empty());
}

TEST(PipelineFaults, ReadOnlyQueueDirectoryKeepsEveryFileAndResendsUntilItCanDelete) {
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(2 * kBlock);
  capture::stop_capture();  // blocks 0, 1 and the last block 2 wait on disk
  const auto before = snapshot(w);
  ASSERT_EQ(count_prefix(w.queue_files(), "block-"), 3u);

  w.set_backend_up(true);
  {
    platform::ScopedFaultyFiles ro;
    for (auto op : {FaultyFileSystem::Op::Write, FaultyFileSystem::Op::Rename, FaultyFileSystem::Op::Remove,
                    FaultyFileSystem::Op::CreateDir})
      ro->fail(op, under(w.queue_dir()), "Read-only file system");
    w.sync_for(10);  // two passes: each delivers everything but can delete nothing
    EXPECT_EQ(snapshot(w), before);
  }
  EXPECT_EQ(seqs_of(w.accepted_blocks()), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));

  w.sync_for(5);  // writable again: delivered once more, then deleted
  EXPECT_EQ(seqs_of(w.accepted_blocks()), (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
  EXPECT_TRUE(w.queue_files().empty());
  w.sync_for(10);
  EXPECT_EQ(w.accepted_blocks().size(), 9u);
}

// A crash while a block file was being written. The writer goes through a
// temporary name, so what a crash can leave is that temporary file (never sent,
// never counted); a block file truncated by other means is undecodable and the
// flush deletes it. Either way the blocks around it are delivered, and the shot
// files of the lost block (and a leftover temporary file) are orphans that the
// sweep removes after 7 days.
enum class Crash { LeftoverTemporaryFile, TruncatedBlockFile };

class CrashMidWrite : public ::testing::TestWithParam<Crash> {};

TEST_P(CrashMidWrite, BlocksAroundTheDamageAreDeliveredAndItsShotsAgeOut) {
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(3 * kBlock + 5);  // blocks 0, 1, 2 queued; then the process dies
  const fs::path block1 = w.queue_dir() / file_of("block", 1);
  std::string text = *read_text_file(block1);
  const std::string cut = text.substr(0, text.size() / 2);
  fs::path damaged = block1;
  if (GetParam() == Crash::LeftoverTemporaryFile) {
    fs::remove(block1);
    damaged = w.queue_dir() / ("tmp-" + file_of("block", 1) + ".part");
  }
  std::ofstream(damaged, std::ios::binary | std::ios::trunc) << cut;

  w.restart_process();
  w.set_backend_up(true);
  w.sync_for(5);

  EXPECT_EQ(seqs_of(w.accepted_blocks()), (std::vector<uint32_t>{0, 2}));
  auto left = w.queue_files();
  std::vector<std::string> expected = {file_of("0", 1), file_of("1", 1), "chain-" + std::string(kSession) + ".json"};
  if (GetParam() == Crash::LeftoverTemporaryFile) expected.push_back(damaged.filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(capture::count_block_files(w.queue_dir()), 0u);  // nothing reported as waiting

  // Eight days later, in a new process, the first pass for the account sweeps
  // the orphaned shots and the leftover temporary file; the chain head stays.
  w.clock().advance(std::chrono::hours(24 * 8));
  w.restart_process();
  w.sync_pass();
  expected.erase(std::remove_if(expected.begin(), expected.end(),
                                [](const std::string& n) { return n.starts_with("shot-") || n.starts_with("tmp-"); }),
                 expected.end());
  EXPECT_EQ(w.queue_files(), expected);
  EXPECT_EQ(w.accepted_blocks().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(PipelineFaults, CrashMidWrite,
                         ::testing::Values(Crash::LeftoverTemporaryFile, Crash::TruncatedBlockFile),
                         [](const auto& info) {
                           return info.param == Crash::LeftoverTemporaryFile ? "LeftoverTemporaryFile"
                                                                             : "TruncatedBlockFile";
                         });

TEST(PipelineFaults, WallClockSetForwardSealsTheBlockEarlyAndTheChainGoesOn) {
  PipelineWorld w;
  w.set_backend_up(false);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(kBlock + 15);  // block 0 sealed; block 1 is 15 s old
  w.clock().jump_wall(std::chrono::hours(1));
  w.run_secs(1);        // the tick sees a gap of an hour and seals block 1 at once
  w.run_secs(kBlock);   // block 2, from the new wall time
  capture::stop_capture();
  w.set_backend_up(true);
  w.sync_for(5);

  auto blocks = w.accepted_blocks();
  ASSERT_EQ(seqs_of(blocks), (std::vector<uint32_t>{0, 1, 2, 3}));
  expect_chain(blocks, kSession);
  EXPECT_NEAR(blocks[1]["clockSkewSeconds"].get<int64_t>(), 3600, 1);
  EXPECT_NEAR(blocks[1]["creditedSeconds"].get<int64_t>(), 16, 1);
  EXPECT_EQ(blocks[0]["clockSkewSeconds"], 0);
  EXPECT_EQ(blocks[2]["clockSkewSeconds"], 0);
  EXPECT_EQ(blocks[2]["blockStart"], blocks[1]["blockEnd"]);
  EXPECT_TRUE(w.queue_files().empty());
}

TEST(PipelineFaults, WallClockSetBackKeepsTheBlockOpenAndRecordsTheNegativeSkew) {
  PipelineWorld w;
  w.set_backend_up(true);
  ASSERT_TRUE(w.begin(kSession).ok());
  w.run_secs(10);
  w.clock().jump_wall(-std::chrono::hours(1));
  w.run_secs(2 * kBlock);  // block length is judged on the wall clock: no seal yet
  EXPECT_TRUE(w.accepted_blocks().empty());
  capture::stop_capture();
  w.sync_for(5);

  auto blocks = w.accepted_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  expect_chain(blocks, kSession);
  EXPECT_NEAR(blocks[0]["clockSkewSeconds"].get<int64_t>(), -3600, 1);
  EXPECT_NEAR(blocks[0]["creditedSeconds"].get<int64_t>(), 70, 1);
  EXPECT_TRUE(w.queue_files().empty());
}

}  // namespace
}  // namespace velm::testing
