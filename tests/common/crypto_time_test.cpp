#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/damageable.h"
#include "common/time.h"

namespace velm {
namespace {

TEST(Crypto, Sha256HexOfKnownText) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, Base64EncodeStandardPadded) {
  std::string s = "any carnal pleas";
  EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size()), "YW55IGNhcm5hbCBwbGVhcw==");
  EXPECT_EQ(base64_encode(nullptr, 0), "");
}

TEST(Crypto, Base64UrlStrictDecode) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"", std::string("")},
      {"YWJj", std::string("abc")},
      {"YWI", std::string("ab")},
      {"YQ", std::string("a")},
      {"-_8", std::string("\xfb\xff", 2)},
      {"Y", std::nullopt},      // lone character in the last group
      {"YR", std::nullopt},     // non-zero unused bits
      {"YQ==", std::nullopt},   // padding is not part of the alphabet
      {"+/8", std::nullopt},    // standard alphabet
      {"YW J", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = base64url_decode_strict(c.text);
    ASSERT_EQ(got.has_value(), c.decoded.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.decoded) << c.text;
    }
  }
}

TEST(Crypto, UuidV4Form) {
  std::string u = uuid_v4();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  EXPECT_NE(u, uuid_v4());
}

TEST(Time, Rfc3339HasExactlyThreeFractionDigits) {
  using namespace std::chrono;
  UtcTime t = UtcTime(seconds(1741079411)) + nanoseconds(123456789);
  EXPECT_EQ(format_rfc3339(t), "2025-03-04T09:10:11.123Z");
  EXPECT_EQ(format_rfc3339(UtcTime(seconds(0))), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(format_rfc3339(UtcTime(seconds(-1)) + milliseconds(5)), "1969-12-31T23:59:59.005Z");
  auto back = parse_rfc3339("2025-03-04T09:10:11.123Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(unix_millis(*back), 1741079411123);
  EXPECT_EQ(unix_secs(*parse_rfc3339("2025-03-04T10:10:11+01:00")), 1741079411);
  EXPECT_FALSE(parse_rfc3339("2025-03-04 09:10:11Z"));
  EXPECT_FALSE(parse_rfc3339("2025-02-30T09:10:11Z"));
}

TEST(Damageable, ExceptionInsideTheLockMarksTheCellUntilCleared) {
  Damageable<int> cell(1);
  EXPECT_FALSE(cell.lock().damaged());
  try {
    auto g = cell.lock();
    *g = 2;
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  {
    auto g = cell.lock();
    EXPECT_TRUE(g.damaged());
    g.clear_damage();
  }
  EXPECT_FALSE(cell.lock().damaged());
}

}  // namespace
}  // namespace velm
