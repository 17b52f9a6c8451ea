#include "common/whitespace.h"

#include <cstdint>

namespace velm {
namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Length of the UTF-8 sequence at `i` when it encodes a White_Space code
// point, else 0. White_Space code points are all below U+10000, so only one-
// to three-byte sequences can match.
size_t white_space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  if ((c & 0xe0) == 0xc0 && i + 1 < s.size() && (b(i + 1) & 0xc0) == 0x80) {
    uint32_t cp = (uint32_t(c & 0x1f) << 6) | (b(i + 1) & 0x3f);
    return cp >= 0x80 && is_white_space(cp) ? 2 : 0;
  }
  if ((c & 0xf0) == 0xe0 && i + 2 < s.size() && (b(i + 1) & 0xc0) == 0x80 && (b(i + 2) & 0xc0) == 0x80) {
    uint32_t cp = (uint32_t(c & 0x0f) << 12) | (uint32_t(b(i + 1) & 0x3f) << 6) | (b(i + 2) & 0x3f);
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

// Length of the White_Space sequence that ends at `end` (exclusive), else 0.
size_t white_space_before(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (white_space_at(s, end - len) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = white_space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_whitespace(text).empty(); }

}  // namespace velm
