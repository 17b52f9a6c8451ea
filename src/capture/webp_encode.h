// Lossy WebP encoding of captured RGBA frames, in memory.
#pragma once

#include <cstdint>

#include "common/crypto.h"
#include "common/result.h"

namespace velm::capture {

inline constexpr float kShotQuality = 72.0f;
// libwebp's speed/size trade-off (0 fastest .. 6 smallest). 2 keeps a busy 1080p
// frame well under the per-monitor time budget for a few percent more bytes
// than the default 4.
inline constexpr int kShotMethod = 2;

// Encodes width x height RGBA pixels (row stride 4 * width). Fails when the
// buffer is shorter than width * height * 4, when a side is 0 or beyond what
// WebP can hold, or when libwebp refuses the frame.
Result<Bytes> encode_webp_rgba(const uint8_t* rgba, size_t len, uint32_t width, uint32_t height,
                               float quality = kShotQuality, int method = kShotMethod);

}  // namespace velm::capture
