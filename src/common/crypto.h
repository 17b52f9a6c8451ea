// Digests and encodings: SHA-256, standard base64 and strict unpadded base64url.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velm {

using Bytes = std::vector<uint8_t>;

std::array<uint8_t, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string hex_lower(const uint8_t* data, size_t len);

// Standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64_encode(const uint8_t* data, size_t len);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }

// URL-safe alphabet without padding (RFC 4648 section 5), strict: any character
// outside the alphabet, a lone character in the last group, or non-zero unused
// bits in the last character is a failure.
std::optional<Bytes> base64url_decode_strict(std::string_view text);

// Random UUID version 4 in its lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace velm
