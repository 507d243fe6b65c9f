// Helpers of the render tests: temporary files, reading PNG back, decoding QR codes.
#pragma once

#include <string>
#include <vector>

#include "uGraphicsUtils.h"

namespace ordalis::test {

// A fresh folder under the system temp folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Decodes PNG bytes into straight (not premultiplied) ARGB words; fills width, height,
// and the colour type and bit depth found in the header.
std::vector<std::uint32_t> DecodePng(const std::string& png, int& width, int& height,
                                     int* colorType = nullptr, int* bitDepth = nullptr);

// Runs zbarimg on the PNG file and returns what it read (empty when nothing decoded).
std::string ReadQRCodes(const std::string& pngPath);

// Bounding box of the pixels darker than mid-grey inside the area; empty rect when none.
TRect DarkBox(const TBitmap& image, const TRect& area);
// True when every pixel of the area is opaque white.
bool AllWhite(const TBitmap& image, const TRect& area);

}  // namespace ordalis::test
