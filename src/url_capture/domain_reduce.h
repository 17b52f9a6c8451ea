// Reduction of an address-bar text to the lower-case domain it shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velm::url_capture {

// The host part of an address as a domain: trimmed, no white space inside,
// scheme, path, query, fragment, user information, port and trailing dots
// removed, lower-cased; none unless it holds a "." and is at least 3 bytes long.
// Text being typed (with spaces), "about:" pages and bare names give none.
std::optional<std::string> reduce_to_domain(std::string_view text);

}  // namespace velm::url_capture
