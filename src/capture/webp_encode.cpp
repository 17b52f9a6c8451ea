// The advanced libwebp API, so that the speed method can be chosen and the
// configuration validated before any work is done. The picture and the memory
// writer are released on every path; the output is copied into an owned buffer.
#include "capture/webp_encode.h"

#include <webp/encode.h>

#include <string>

namespace velm::capture {

Result<Bytes> encode_webp_rgba(const uint8_t* rgba, size_t len, uint32_t width, uint32_t height, float quality,
                               int method) {
  if (width == 0 || height == 0) return make_error("webp: empty image");
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
    return make_error("webp: image of " + std::to_string(width) + "x" + std::to_string(height) + " is too large");
  const uint64_t need = uint64_t(width) * height * 4;
  if (!rgba || len < need) return make_error("webp: pixel buffer shorter than width x height x 4");

  WebPConfig config;
  if (!WebPConfigInit(&config)) return make_error("webp: library version mismatch");
  config.quality = quality;
  config.method = method;
  config.lossless = 0;
  if (!WebPValidateConfig(&config)) return make_error("webp: invalid configuration");

  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return make_error("webp: library version mismatch");
  picture.use_argb = 0;  // lossy: YUV input avoids a second conversion
  picture.width = int(width);
  picture.height = int(height);

  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;

  struct Release {
    WebPPicture* p;
    WebPMemoryWriter* w;
    ~Release() {
      WebPPictureFree(p);
      WebPMemoryWriterClear(w);
    }
  } release{&picture, &writer};

  if (!WebPPictureImportRGBA(&picture, rgba, int(width * 4)))
    return make_error("webp: cannot import pixels (out of memory)");
  if (!WebPEncode(&config, &picture))
    return make_error("webp: encoding failed (error " + std::to_string(int(picture.error_code)) + ")");
  return Bytes(writer.mem, writer.mem + writer.size);
}

}  // namespace velm::capture
