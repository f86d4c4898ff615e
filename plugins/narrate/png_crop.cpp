#include "plugins/narrate/png_crop.hpp"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstring>
#include <vector>

namespace zv::narrate {

namespace {

// libpng reports errors by a long jump back to the setjmp of the function that drives it; the
// functions below keep every object with a destructor in the caller's frame (`Image`, the output
// text), so the jump skips nothing that needs cleaning up.

struct Image {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  size_t rowbytes = 0;  // after unpacking: whole bytes per sample
  std::vector<unsigned char> pixels;
  std::vector<png_bytep> rows;
  std::vector<png_color> palette;
  std::vector<png_byte> trans_alpha;
  png_color_16 trans_color{};
  bool has_trans = false;
};

struct Reader {
  const unsigned char* data;
  size_t len;
  size_t at;
};

void on_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (r->len - r->at < n) png_error(png, "truncated");
  std::memcpy(out, r->data + r->at, n);
  r->at += n;
}

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), n);
}

void flush_bytes(png_structp) {}

bool decode(const unsigned char* data, size_t len, Image* img, Reader* reader) {
  if (len < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, &on_error, &on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  *reader = Reader{data, len, 0};
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, reader, &read_bytes);
  png_read_info(png, info);
  int interlace = 0;
  png_get_IHDR(png, info, &img->width, &img->height, &img->bit_depth, &img->color_type, &interlace,
               nullptr, nullptr);
  // Samples of fewer than 8 bits are read one to a byte and packed again when written.
  if (img->bit_depth < 8) png_set_packing(png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  png_colorp palette = nullptr;
  int n_palette = 0;
  if (png_get_PLTE(png, info, &palette, &n_palette) != 0 && n_palette > 0)
    img->palette.assign(palette, palette + n_palette);
  png_bytep trans = nullptr;
  int n_trans = 0;
  png_color_16p trans_color = nullptr;
  if (png_get_tRNS(png, info, &trans, &n_trans, &trans_color) != 0) {
    img->has_trans = true;
    if (trans != nullptr && n_trans > 0) img->trans_alpha.assign(trans, trans + n_trans);
    if (trans_color != nullptr) img->trans_color = *trans_color;
  }
  img->rowbytes = png_get_rowbytes(png, info);
  if (img->width == 0 || img->height == 0 || img->rowbytes % img->width != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  img->pixels.resize(img->rowbytes * img->height);
  img->rows.resize(img->height);
  for (png_uint_32 y = 0; y < img->height; ++y) img->rows[y] = img->pixels.data() + y * img->rowbytes;
  png_read_image(png, img->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool encode(Image* img, png_uint_32 left, std::string* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, &on_error, &on_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  const size_t bytes_per_pixel = img->rowbytes / img->width;
  for (png_uint_32 y = 0; y < img->height; ++y)
    img->rows[y] = img->pixels.data() + y * img->rowbytes + left * bytes_per_pixel;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, &write_bytes, &flush_bytes);
  png_set_IHDR(png, info, img->width - left, img->height, img->bit_depth, img->color_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!img->palette.empty())
    png_set_PLTE(png, info, img->palette.data(), static_cast<int>(img->palette.size()));
  if (img->has_trans)
    png_set_tRNS(png, info, img->trans_alpha.empty() ? nullptr : img->trans_alpha.data(),
                 static_cast<int>(img->trans_alpha.size()), &img->trans_color);
  // The smallest file: the strongest compression, every row filter tried.
  png_set_compression_level(png, 9);
  png_set_compression_mem_level(png, 9);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if (img->bit_depth < 8) png_set_packing(png);
  png_write_image(png, img->rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::optional<std::string> crop_right(std::string_view png, double frac) {
  Image img;
  Reader reader{};
  if (!decode(reinterpret_cast<const unsigned char*>(png.data()), png.size(), &img, &reader))
    return std::nullopt;
  const double share = 1.0 - frac;
  const double product = static_cast<double>(img.width) * share;
  if (!std::isfinite(product)) return std::nullopt;
  const double cut = std::trunc(product);
  if (cut >= static_cast<double>(img.width)) return std::nullopt;  // an empty or inverted box
  const png_uint_32 left = cut > 0 ? static_cast<png_uint_32>(cut) : 0;
  std::string out;
  if (!encode(&img, left, &out) || out.empty()) return std::nullopt;
  return out;
}

std::string _crop_right_fraction(std::string_view png, double frac) {
  try {
    if (auto out = crop_right(png, frac)) return std::move(*out);
  } catch (...) {
    // out of memory: the caller keeps its image
  }
  return std::string(png);
}

}  // namespace zv::narrate
