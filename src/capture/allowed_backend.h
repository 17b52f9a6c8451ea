// The only two backend origins the native side talks to, fixed at build time.
#pragma once

#include <string_view>

namespace velm::capture {

inline constexpr std::string_view kDevBackendOrigin = VELM_DEV_ORIGIN;
inline constexpr std::string_view kProdBackendOrigin = VELM_PROD_ORIGIN;

// Byte-for-byte equality with one of the two origins: no trimming, case folding
// or URL normalisation, so a trailing slash or an explicit port is refused.
bool is_allowed_backend(std::string_view backend);

}  // namespace velm::capture
