#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fake/fake_files.h"
#include "support/temp_dir.h"
#include "sync/queue_files.h"

namespace velm::sync {
namespace {

namespace fs = std::filesystem;
using platform::FaultyFileSystem;

capture::PendingShot shot(uint8_t fill, uint32_t monitor, int64_t ms) {
  capture::PendingShot s;
  s.webp = Bytes(16, fill);
  s.monitor_index = monitor;
  s.taken_at = UtcTime(std::chrono::milliseconds(ms));
  return s;
}

std::vector<std::string> names(const fs::path& dir) { return testing::sorted_file_names(dir); }

class QueueFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Json block_ = Json{{"blockStart", "2025-06-15T15:00:00.000Z"}, {"activityPct", 12.5}, {"sequenceNo", 4}};
};

TEST_F(QueueFilesTest, WritesShotFilesThenOneCompactSortedBlockFile) {
  std::vector<capture::PendingShot> shots = {shot(1, 0, 1'750'000'000'000), shot(2, 1, 1'750'000'001'250)};
  ASSERT_TRUE(write_queued_block(dir_.path(), "s1", 4, true, block_, shots, {{"Code", 30}}, {{"example.com", 7}}));
  EXPECT_EQ(names(dir_.path()),
            (std::vector<std::string>{"block-s1-4.json", "shot-s1-4-0.webp", "shot-s1-4-1.webp"}));
  EXPECT_EQ(*read_file_bytes(dir_.path() / "shot-s1-4-1.webp"), Bytes(16, 2));
  EXPECT_EQ(*read_text_file(dir_.path() / "block-s1-4.json"),
            R"({"appUsage":[{"appName":"Code","seconds":30}],)"
            R"("block":{"activityPct":12.5,"blockStart":"2025-06-15T15:00:00.000Z","sequenceNo":4},)"
            R"("blur":true,"seq":4,"sessionId":"s1",)"
            R"("shots":[{"file":"shot-s1-4-0.webp","monitorIndex":0,"takenAt":"2025-06-15T15:06:40.000Z"},)"
            R"({"file":"shot-s1-4-1.webp","monitorIndex":1,"takenAt":"2025-06-15T15:06:41.250Z"}],)"
            R"("urlUsage":[{"domain":"example.com","seconds":7}]})");
}

TEST_F(QueueFilesTest, EmptyBlockKeepsItsEmptyArrays) {
  ASSERT_TRUE(write_queued_block(dir_.path(), "s", 0, false, block_, {}, {}, {}));
  auto doc = Json::parse(*read_text_file(dir_.path() / "block-s-0.json"));
  EXPECT_EQ(doc["shots"], Json::array());
  EXPECT_EQ(doc["appUsage"], Json::array());
  EXPECT_EQ(doc["urlUsage"], Json::array());
}

TEST_F(QueueFilesTest, AShotThatCannotBeWrittenIsLeftOutAndItsPositionNotReused) {
  platform::ScopedFaultyFiles faults;
  faults->fail(FaultyFileSystem::Op::Write, [](const fs::path& p) { return p.filename() == "shot-s-2-1.webp"; });
  std::vector<capture::PendingShot> shots = {shot(1, 0, 0), shot(2, 0, 1000), shot(3, 1, 2000)};
  ASSERT_TRUE(write_queued_block(dir_.path(), "s", 2, false, block_, shots, {}, {}));
  auto doc = Json::parse(*read_text_file(dir_.path() / "block-s-2.json"));
  ASSERT_EQ(doc["shots"].size(), 2u);
  EXPECT_EQ(doc["shots"][0]["file"], "shot-s-2-0.webp");
  EXPECT_EQ(doc["shots"][1]["file"], "shot-s-2-2.webp");
  EXPECT_FALSE(fs::exists(dir_.path() / "shot-s-2-1.webp"));
}

TEST_F(QueueFilesTest, AFailedBlockWriteLeavesNoBlockFileNorTemporaryFile) {
  for (auto op : {FaultyFileSystem::Op::Write, FaultyFileSystem::Op::Rename}) {
    platform::ScopedFaultyFiles faults;
    faults->fail(op, [](const fs::path& p) { return p.filename().string().rfind("tmp-", 0) == 0; });
    EXPECT_FALSE(write_queued_block(dir_.path(), "s", 3, false, block_, {shot(1, 0, 0)}, {}, {}));
    EXPECT_EQ(names(dir_.path()), std::vector<std::string>{"shot-s-3-0.webp"});  // the shot stays
  }
}

TEST_F(QueueFilesTest, FileNameRules) {
  EXPECT_EQ(block_file_name("s1", 4), "block-s1-4.json");
  EXPECT_EQ(shot_file_name("s1", 4, 1), "shot-s1-4-1.webp");
  for (const char* n : {"block-s1-4.json", "block-.json"}) EXPECT_TRUE(is_block_file_name(n)) << n;
  for (const char* n : {"Block-1.json", "xblock-1.json", "block-1.json.part", "tmp-block-s-1.json.part", "block-",
                        "block-1.JSON"})
    EXPECT_FALSE(is_block_file_name(n)) << n;
  for (const char* n : {"shot-s-1-0.webp", "a..b", "...", " "}) EXPECT_TRUE(is_plain_file_name(n)) << n;
  for (const char* n : {"", ".", "..", "../x.webp", "a/b", "a\\b", "C:x.webp", "/etc/passwd"})
    EXPECT_FALSE(is_plain_file_name(n)) << n;
}

TEST_F(QueueFilesTest, ReaderTakesDefaultsForMissingOrIllTypedMembers) {
  QueuedBlock q = read_queued_block(Json::parse(R"({"sessionId":5,"seq":-1,"blur":"yes","shots":{}})"));
  EXPECT_EQ(q.session_id, "");
  EXPECT_EQ(q.seq, 0u);
  EXPECT_FALSE(q.blur);
  EXPECT_TRUE(q.block.is_null());
  EXPECT_FALSE(q.block_start);
  EXPECT_TRUE(q.shots.empty());
  EXPECT_TRUE(read_queued_block(Json::parse("[1]")).block.is_null());

  q = read_queued_block(Json::parse(R"({"sessionId":"s","seq":4294967301,"blur":true,
      "block":{"blockStart":"2025-01-01T00:00:00.000Z"},
      "shots":[{"file":"shot-a.webp","monitorIndex":4294967298,"takenAt":"t"},
               {"file":"../up.webp","takenAt":"t"},{"file":"C:x","takenAt":"t"},
               {"file":"ok.webp","takenAt":""},{"file":7},"not an object"],
      "appUsage":[{"appName":"a","seconds":1},{"appName":"b","seconds":1.5}],
      "urlUsage":"none"})"));
  EXPECT_EQ(q.session_id, "s");
  EXPECT_EQ(q.seq, 5u);  // modulo 2^32
  EXPECT_TRUE(q.blur);
  EXPECT_EQ(q.block_start, "2025-01-01T00:00:00.000Z");
  ASSERT_EQ(q.shots.size(), 5u);
  EXPECT_EQ(q.shots[0].file, "shot-a.webp");
  EXPECT_EQ(q.shots[0].monitor_index, 2u);
  EXPECT_EQ(q.shots[0].taken_at, "t");
  EXPECT_FALSE(q.shots[1].file);
  EXPECT_FALSE(q.shots[2].file);
  EXPECT_EQ(q.shots[3].file, "ok.webp");
  EXPECT_FALSE(q.shots[3].taken_at);
  EXPECT_FALSE(q.shots[4].file);
  EXPECT_EQ(q.app_usage, (UsagePairs{{"a", 1}}));
  EXPECT_TRUE(q.url_usage.empty());
}

}  // namespace
}  // namespace velm::sync
