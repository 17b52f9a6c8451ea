#include "url_capture/browser_domain.h"

namespace velm::url_capture {

// The address-bar reader is not wired in yet: no window has a domain.
std::optional<std::optional<std::string>> cached_browser_domain(platform::WindowHandle) { return std::nullopt; }
std::optional<std::string> read_browser_domain(platform::WindowHandle) { return std::nullopt; }
void cache_browser_domain(platform::WindowHandle, std::optional<std::string>) {}

}  // namespace velm::url_capture
