// PNG encoding with libpng, tuned for speed on mostly-white document pictures.
//
// Measured on a 20-item receipt (380 x 1760): zlib level 1 without row filters takes about
// 6.5 ms of CPU for 131 KB, against 36 ms for 125 KB with level 6 and adaptive filters.
// A document is long runs of white, which the fastest level already compresses well;
// filters and the run-length strategy only made the files larger and the encoder slower.
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

#include <png.h>

#include "uGraphicsUtils.h"

namespace ordalis {

namespace {

struct TPngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~TPngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void AppendData(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}
void NoFlush(png_structp) {}

void OnError(png_structp png, png_const_charp message) {
  auto* text = static_cast<std::string*>(png_get_error_ptr(png));
  if (text) *text = message ? message : "unknown";
  png_longjmp(png, 1);
}
void OnWarning(png_structp, png_const_charp) {}

// Cairo keeps colour premultiplied by alpha; PNG wants it straight.
void Unpremultiply(const std::uint32_t* src, std::uint32_t* dst, int width) {
  for (int x = 0; x < width; ++x) {
    std::uint32_t p = src[x];
    std::uint32_t a = p >> 24;
    if (a == 0xFF || a == 0) {
      dst[x] = a ? p : 0;
      continue;
    }
    auto ch = [&](int shift) { return (((p >> shift) & 0xFF) * 255 + a / 2) / a; };
    dst[x] = (a << 24) | (ch(16) << 16) | (ch(8) << 8) | ch(0);
  }
}

bool RowIsOpaque(const std::uint32_t* row, int width) {
  for (int x = 0; x < width; ++x)
    if ((row[x] >> 24) != 0xFF) return false;
  return true;
}

// Runs libpng; kept free of C++ objects with destructors between setjmp and longjmp.
bool WriteRows(TPngWriter& w, const TBitmap& image, std::string& out,
               std::vector<std::uint32_t>& scratch) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &out, AppendData, NoFlush);
  png_set_IHDR(w.png, w.info, image.Width(), image.Height(), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 1);
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(w.png, w.info);
  // Pixels are native 32-bit ARGB words: B, G, R, A in memory on little-endian machines.
  if constexpr (std::endian::native == std::endian::little) png_set_bgr(w.png);
  else png_set_swap_alpha(w.png);
  for (int y = 0; y < image.Height(); ++y) {
    const std::uint32_t* row = image.ScanLine(y);
    if (!RowIsOpaque(row, image.Width())) {
      Unpremultiply(row, scratch.data(), image.Width());
      row = scratch.data();
    }
    png_write_row(w.png, reinterpret_cast<png_const_bytep>(row));
  }
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

std::string EncodePng(const TBitmap& image) {
  if (image.Empty())
    throw EOrdalisError(rcMethodExecutionException, "PNG encoding: the image is empty");
  std::string error;
  std::string out;
  out.reserve(static_cast<std::size_t>(image.Width()) * image.Height() / 8 + 1024);
  std::vector<std::uint32_t> scratch(image.Width());
  TPngWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnError, OnWarning);
  if (w.png) w.info = png_create_info_struct(w.png);
  if (!w.png || !w.info)
    throw EOrdalisError(rcMethodExecutionException, "PNG encoding: out of memory");
  if (!WriteRows(w, image, out, scratch))
    throw EOrdalisError(rcMethodExecutionException, "PNG encoding: " + error);
  return out;
}

void SavePngFile(const TBitmap& image, const std::string& path) {
  std::string data = EncodePng(image);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw EOrdalisError(rcMethodExecutionException, "Cannot create " + path);
  if (std::fwrite(data.data(), 1, data.size(), f.get()) != data.size())
    throw EOrdalisError(rcMethodExecutionException, "Cannot write " + path);
  if (std::fclose(f.release()) != 0)
    throw EOrdalisError(rcMethodExecutionException, "Cannot write " + path);
}

}  // namespace ordalis
