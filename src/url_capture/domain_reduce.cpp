#include "url_capture/domain_reduce.h"

#include <glib.h>

#include <memory>

#include "common/whitespace.h"

namespace velm::url_capture {
namespace {

// The Unicode White_Space property (the same set as common/whitespace.h, which
// trims but has no test for white space inside a text).
bool is_white_space(gunichar c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes valid UTF-8 into (start byte, code point) steps.
template <class F>
void for_each_char(const std::string& s, F f) {
  const char* p = s.c_str();
  const char* end = p + s.size();
  while (p < end) {
    f(size_t(p - s.c_str()), g_utf8_get_char(p));
    p = g_utf8_next_char(p);
  }
}

bool holds_white_space(const std::string& s) {
  bool found = false;
  for_each_char(s, [&](size_t, gunichar c) { found = found || is_white_space(c); });
  return found;
}

}  // namespace

std::optional<std::string> reduce_to_domain(std::string_view input) {
  // Invalid UTF-8 becomes U+FFFD, as text read from the address bar would.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(input.data(), gssize(input.size())), g_free);
  std::string text(trim_whitespace(valid.get()));
  if (text.empty() || holds_white_space(text)) return std::nullopt;
  if (auto at = text.rfind("://"); at != std::string::npos) text = text.substr(at + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  if (auto at = text.rfind('@'); at != std::string::npos) text = text.substr(at + 1);
  text = text.substr(0, text.find(':'));
  while (!text.empty() && text.back() == '.') text.pop_back();
  std::unique_ptr<gchar, decltype(&g_free)> lower(g_utf8_strdown(text.data(), gssize(text.size())), g_free);
  text = lower.get();
  if (text.size() < 3 || text.find('.') == std::string::npos) return std::nullopt;
  return text;
}

}  // namespace velm::url_capture
