// Checks shared by the pipeline tests: what the backend received (the chain of
// activity blocks, each screenshot's presign, upload and confirm) and what the
// queue directory holds.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "capture/activity_block.h"
#include "capture/block_seal.h"
#include "common/crypto.h"
#include "common/json.h"
#include "platform/files.h"
#include "support/pipeline_world.h"

namespace velm::testing {

// One screenshot as the sync side names it.
using ShotKey = std::tuple<uint32_t, uint32_t, std::string>;  // sequence number, monitor index, takenAt

inline capture::ActivityBlock block_from_json(const Json& j) {
  capture::ActivityBlock b;
  b.blockStart = j.at("blockStart").get<std::string>();
  b.blockEnd = j.at("blockEnd").get<std::string>();
  b.keyboardPct = j.at("keyboardPct").get<double>();
  b.mousePct = j.at("mousePct").get<double>();
  b.activityPct = j.at("activityPct").get<double>();
  b.idleSeconds = j.at("idleSeconds").get<int64_t>();
  b.sequenceNo = j.at("sequenceNo").get<uint32_t>();
  return b;
}

// Every block's hash is the digest of its predecessor's hash and its own
// canonical text, and its prevHash is that predecessor's hash, from "GENESIS".
inline void expect_chain(const std::vector<Json>& blocks, const std::string& session_id) {
  std::string prev = "GENESIS";
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const Json& b = blocks[i];
    EXPECT_EQ(b.at("sequenceNo").get<uint32_t>(), i);
    EXPECT_EQ(b.at("prevHash").get<std::string>(), prev);
    EXPECT_EQ(b.at("hash").get<std::string>(),
              sha256_hex(prev + capture::canonical_hash_text(session_id, block_from_json(b))));
    prev = b.at("hash").get<std::string>();
  }
}

inline std::vector<uint32_t> seqs_of(const std::vector<Json>& blocks) {
  std::vector<uint32_t> out;
  for (const auto& b : blocks) out.push_back(b.at("sequenceNo").get<uint32_t>());
  return out;
}

// The screenshots named by the block files now in the queue, with their bytes.
inline std::map<ShotKey, Bytes> queued_shots(const PipelineWorld& w) {
  std::map<ShotKey, Bytes> out;
  for (const auto& name : w.queue_files()) {
    if (name.rfind("block-", 0) != 0) continue;
    auto text = read_text_file(w.queue_dir() / name);
    if (!text) continue;
    auto doc = parse_json(*text);
    if (!doc) continue;
    for (const auto& s : (*doc)["shots"]) {
      auto bytes = read_file_bytes(w.queue_dir() / s["file"].get<std::string>());
      if (!bytes) continue;
      out[{(*doc)["seq"].get<uint32_t>(), s["monitorIndex"].get<uint32_t>(), s["takenAt"].get<std::string>()}] =
          *bytes;
    }
  }
  return out;
}

// Every confirmed screenshot went through exactly one presign, one upload of
// its bytes (no Authorization, image/webp) and one confirm; gives the keys of
// the confirmed shots and fails on any duplicate.
inline std::map<ShotKey, Bytes> uploaded_shots(const TestBackend& backend) {
  std::map<ShotKey, Bytes> out;
  std::map<std::string, const RecordedRequest*> puts;  // query "n=<k>" -> request
  auto put_requests = backend.requests("/upload");
  for (const auto& r : put_requests) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_EQ(r.header("Content-Type"), "image/webp");
    EXPECT_TRUE(puts.emplace(r.query, &r).second) << "upload " << r.query << " sent twice";
  }
  auto confirms = backend.requests("/screenshots/confirm");
  EXPECT_EQ(confirms.size(), put_requests.size());
  EXPECT_EQ(backend.count("/screenshots/presign"), put_requests.size());
  for (const auto& c : confirms) {
    auto body = parse_json(c.body);
    if (!body) {
      ADD_FAILURE() << "confirm body is not JSON";
      continue;
    }
    ShotKey key{(*body)["sequenceNo"].get<uint32_t>(), (*body)["monitorIndex"].get<uint32_t>(),
                (*body)["takenAt"].get<std::string>()};
    std::string r2 = (*body)["r2Key"].get<std::string>();  // "shots/<k>"
    auto put = puts.find("n=" + r2.substr(r2.find('/') + 1));
    if (put == puts.end()) {
      ADD_FAILURE() << "confirm without upload: " << r2;
      continue;
    }
    Bytes bytes(put->second->body.begin(), put->second->body.end());
    EXPECT_TRUE(out.emplace(key, std::move(bytes)).second) << "screenshot confirmed twice: " << std::get<2>(key);
  }
  return out;
}

inline size_t count_prefix(const std::vector<std::string>& names, const std::string& prefix) {
  size_t n = 0;
  for (const auto& s : names) n += s.rfind(prefix, 0) == 0;
  return n;
}

}  // namespace velm::testing
