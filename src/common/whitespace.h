// Blank tests over UTF-8 text with the Unicode White_Space set, as a user's
// pasted value may carry a no-break space or an ideographic space, not only
// ASCII blanks.
#pragma once

#include <string_view>

namespace velm {

// True when every code point of `text` is Unicode White_Space (the empty text
// included). Invalid UTF-8 counts as content, not as white space.
bool is_blank(std::string_view text);
// `text` without its leading and trailing Unicode White_Space.
std::string_view trim_whitespace(std::string_view text);

}  // namespace velm
