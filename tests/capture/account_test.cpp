#include "capture/account.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "support/capture_reset.h"
#include "support/recording_app.h"
#include "support/temp_dir.h"

namespace velm::capture {
namespace {

std::string b64url(const std::string& text) {
  std::string s = base64_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}
std::string key_of(const std::string& text) { return sha256_hex(text).substr(0, 16); }
std::string jwt(const std::string& claims_json) { return "eyJhbGciOiJIUzI1NiJ9." + b64url(claims_json) + ".sig"; }

struct KeyCase {
  const char* name;
  std::string token;
  std::string digested;  // the text whose digest the key must be
};

TEST(AccountKey, DerivationTable) {
  const std::string abc = R"({"userId":"abc"})";
  // Encodes to text that holds "_" (url-safe for "/") and ends in one "=".
  const std::string underscore = R"({"userId":"abc","n":"?>?"})";
  ASSERT_NE(b64url(underscore).find('_'), std::string::npos);
  std::string std_alphabet = b64url(underscore);
  for (char& c : std_alphabet) c = c == '_' ? '/' : c;
  const std::string with_space = "h." + b64url(abc) + " ";
  const std::string mid_pad = "h." + b64url(abc).insert(4, "=") + ".s";

  const std::vector<KeyCase> cases = {
      {"userId abc", jwt(abc), "abc"},
      {"no dot", "opaque-token", "opaque-token"},
      {"one dot", "h." + b64url(abc), "abc"},
      {"one trailing =", "h." + b64url(abc) + "=.s", "abc"},
      {"two trailing =", "h." + b64url(abc) + "==.s", "abc"},
      {"url-safe alphabet", jwt(underscore), "abc"},
      {"standard alphabet", "h." + std_alphabet + ".s", "h." + std_alphabet + ".s"},
      {"= inside the claims", mid_pad, mid_pad},
      {"userId number", jwt(R"({"userId":42})"), jwt(R"({"userId":42})")},
      {"userId bool", jwt(R"({"userId":true})"), jwt(R"({"userId":true})")},
      {"userId null", jwt(R"({"userId":null})"), jwt(R"({"userId":null})")},
      {"userId object", jwt(R"({"userId":{"a":1}})"), jwt(R"({"userId":{"a":1}})")},
      {"userId empty", jwt(R"({"userId":""})"), jwt(R"({"userId":""})")},
      {"userId missing", jwt(R"({"sub":"abc"})"), jwt(R"({"sub":"abc"})")},
      {"claims an array", jwt(R"(["abc"])"), jwt(R"(["abc"])")},
      {"claims not JSON", jwt("userId=abc"), jwt("userId=abc")},
      {"claims invalid UTF-8", jwt("{\"userId\":\"a\xff\"}"), jwt("{\"userId\":\"a\xff\"}")},
      {"trailing space after one dot", with_space, with_space},
      {"leading space is kept", "  opaque", "  opaque"},
      {"empty claims part", "h..s", "h..s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(derive_account_key(c.token), key_of(c.digested));
  }
  EXPECT_EQ(derive_account_key(jwt(abc)), "ba7816bf8f01cfea");
}

TEST(AccountKey, SameUserIdSharesKeyAndBlankClears) {
  testing::ScopedCaptureReset reset;
  EXPECT_FALSE(current_account_key());
  set_account_from_token(jwt(R"({"userId":"u1","iat":1})"));
  auto first = current_account_key();
  set_account_from_token(jwt(R"({"iat":2,"userId":"u1"})"));
  EXPECT_EQ(current_account_key(), first);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);

  for (std::string blank : {"", "   ", "\t\r\n", "\xc2\xa0", "\xe3\x80\x80 "}) {
    set_account_from_token("some-token");
    ASSERT_TRUE(current_account_key());
    set_account_from_token(blank);
    EXPECT_FALSE(current_account_key()) << "blank token of " << blank.size() << " bytes";
  }
}

TEST(AccountKey, QueueDirAndCount) {
  testing::ScopedCaptureReset reset;
  testing::TempDir data;
  auto app = std::make_shared<testing::RecordingApp>(data.path());
  auto no_dir_app = std::make_shared<testing::RecordingApp>(std::nullopt);

  EXPECT_FALSE(account_queue_dir(app));  // no account yet
  EXPECT_EQ(queue_count(app), 0u);
  EXPECT_FALSE(account_queue_dir(nullptr));

  set_account_from_token("opaque");
  auto dir = account_queue_dir(app);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, data.path() / "users" / key_of("opaque") / "queue");
  EXPECT_FALSE(std::filesystem::exists(*dir));  // never created here
  EXPECT_FALSE(account_queue_dir(no_dir_app));
  EXPECT_EQ(queue_count(no_dir_app), 0u);
  EXPECT_EQ(queue_count(app), 0u);

  std::filesystem::create_directories(*dir);
  std::ofstream(*dir / "block-s-1.json") << "{}";
  EXPECT_EQ(queue_count(app), 1u);

  set_account_from_token(" \t");
  EXPECT_FALSE(account_queue_dir(app));
  EXPECT_EQ(queue_count(app), 0u);
}

TEST(AccountKey, CountBlockFiles) {
  testing::TempDir dir;
  auto touch = [&](const char* name) { std::ofstream(dir.path() / name) << "x"; };
  touch("block-");
  touch("block-x.tmp");
  touch("block-s-3.json");
  std::filesystem::create_directory(dir.path() / "block-old");
  touch("Block-1.json");
  touch("xblock-1.json");
  touch("block");
  touch("chain-s.json");
  touch("shot-s-3-0.webp");
  EXPECT_EQ(count_block_files(dir.path()), 4u);
  EXPECT_EQ(count_block_files(dir.path() / "missing"), 0u);
  EXPECT_EQ(count_block_files(dir.path() / "block-x.tmp"), 0u);  // a file, not a directory
}

}  // namespace
}  // namespace velm::capture
