/*
 * Helpers for the render tests: a temporary folder made by mkdtemp and removed recursively when
 * destroyed, PNG decoding with libpng from an in-memory string, QR reading by running zbarimg
 * through popen, and pixel scans over a TBitmap area. DecodePng relies on libpng's setjmp error
 * path: a read past the end of the bytes calls png_error, which jumps back into DecodePng, where
 * the structs are freed and a runtime_error is thrown.
 */
#include "render_test_util.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <png.h>

namespace ordalis::test {

TTempDir::TTempDir() {
  // mkdtemp replaces the XXXXXX in place, which is why it gets the writable buffer of tmpl.
  std::string tmpl = (std::filesystem::temp_directory_path() / "ordalis-render-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TTempDir::~TTempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::filesystem::remove_all(path_, ec);
}

namespace {
struct TReadState {
  const std::string* data;
  std::size_t pos = 0;
};
void ReadData(png_structp png, png_bytep out, png_size_t len) {
  auto* st = static_cast<TReadState*>(png_get_io_ptr(png));
  // png_error does not return; it jumps to the setjmp in DecodePng, so a short file never leads to
  // a read past the string.
  if (st->pos + len > st->data->size()) png_error(png, "short PNG");
  std::memcpy(out, st->data->data() + st->pos, len);
  st->pos += len;
}
}  // namespace

std::vector<std::uint32_t> DecodePng(const std::string& data, int& width, int& height,
                                     int* colorType, int* bitDepth) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  TReadState st{&data};
  std::vector<std::uint32_t> pixels;
  std::vector<png_byte> row;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw std::runtime_error("PNG decoding failed");
  }
  png_set_read_fn(png, &st, ReadData);
  png_read_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  if (colorType) *colorType = png_get_color_type(png, info);
  if (bitDepth) *bitDepth = png_get_bit_depth(png, info);
  // Palette and low-depth grey are expanded, 16-bit samples cut to 8, grey turned to RGB and
  // opaque alpha added where missing, so every row becomes 4 bytes per pixel; colorType and
  // bitDepth were read before this and still report the file header.
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_read_update_info(png, info);
  pixels.resize(static_cast<std::size_t>(width) * height);
  row.resize(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (int x = 0; x < width; ++x) {
      const png_byte* p = &row[x * 4];
      // Packs RGBA bytes into an ARGB word: R 0x12, G 0x34, B 0x56, A 0xFF give 0xFF123456.
      pixels[static_cast<std::size_t>(y) * width + x] =
          (std::uint32_t(p[3]) << 24) | (p[0] << 16) | (p[1] << 8) | p[2];
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return pixels;
}

std::string ReadQRCodes(const std::string& pngPath) {
  std::string cmd = "zbarimg -q --raw '" + pngPath + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  // A failed popen gives the same empty string as an image with no code in it.
  if (!p) return std::string();
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TRect DarkBox(const TBitmap& image, const TRect& area) {
  // The box starts inverted (left at the right edge, top at the bottom), so the first dark pixel
  // sets all four sides through min and max.
  TRect box{area.Right, area.Bottom, area.Left, area.Top};
  bool any = false;
  for (int y = area.Top; y < area.Bottom; ++y)
    for (int x = area.Left; x < area.Right; ++x) {
      std::uint32_t p = image.Pixel(x, y);
      // Grey is the plain mean of R, G and B with alpha ignored; 0x808080 gives 128, which is not
      // dark.
      int grey = (((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) / 3;
      if (grey >= 128) continue;
      any = true;
      box.Left = std::min(box.Left, x);
      box.Top = std::min(box.Top, y);
      box.Right = std::max(box.Right, x + 1);
      box.Bottom = std::max(box.Bottom, y + 1);
    }
  return any ? box : TRect{};
}

bool AllWhite(const TBitmap& image, const TRect& area) {
  for (int y = area.Top; y < area.Bottom; ++y)
    for (int x = area.Left; x < area.Right; ++x)
      if (image.Pixel(x, y) != claWhite) return false;
  return true;
}

}  // namespace ordalis::test

// Fontconfig keeps its font patterns for the life of the process and never frees them;
// the leak checker of sanitizer builds would report them after every run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
