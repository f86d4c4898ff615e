// PNG images made and read in the narration tests through libpng's simplified interface: a
// picture whose columns are told apart by colour (red and green give the column, blue is fixed),
// and the reading of an encoded image back into its size, format and pixels.
#pragma once

#include <png.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::narrate::test {

struct Picture {
  unsigned width = 0, height = 0;
  unsigned format = 0;  // PNG_FORMAT_*
  std::vector<unsigned char> pixels;
  // The column a pixel's colour names (an RGB picture).
  unsigned column_at(unsigned x, unsigned y) const {
    const size_t at = (static_cast<size_t>(y) * width + x) * PNG_IMAGE_PIXEL_CHANNELS(format);
    return pixels[at] | (pixels[at + 1] << 8);
  }
};

inline std::string encode(const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = p.width;
  image.height = p.height;
  image.format = p.format;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, p.pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, p.pixels.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// A `width` × `height` RGB picture: column x has red x % 256, green x / 256, blue 77.
inline std::string columns_png(unsigned width, unsigned height) {
  Picture p{width, height, PNG_FORMAT_RGB, {}};
  p.pixels.resize(static_cast<size_t>(width) * height * 3);
  for (unsigned y = 0; y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * 3;
      p.pixels[at] = static_cast<unsigned char>(x & 255);
      p.pixels[at + 1] = static_cast<unsigned char>(x >> 8);
      p.pixels[at + 2] = 77;
    }
  return encode(p);
}

// The image in its own format (no conversion); no value when it is no PNG.
inline std::optional<Picture> decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  Picture p{image.width, image.height, image.format, {}};
  p.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return p;
}

// Width and height from the header, without decoding.
inline std::pair<unsigned, unsigned> header_size(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

}  // namespace zv::narrate::test
