/*
 * Checks how BitmapToEscPos turns a picture into printer bytes and how MonochromeBitmap decides
 * which pixels are dots. The output is a fixed opening sequence, one band for each started block
 * of 24 rows, and a fixed closing sequence. Each band is a five-byte ESC * header carrying the
 * width, three bytes per column and a line feed.
 */
#include <gtest/gtest.h>

#include "uPrinting.h"

namespace ordalis {
namespace {

// The tests take the picture that a fresh SetSize gives as white; the zero-byte count in the band
// test checks this.
TBitmap WhiteImage(int width, int height) {
  TBitmap image;
  image.SetSize(width, height);
  return image;
}

TBytes Concat(std::initializer_list<TBytes> parts) {
  TBytes all;
  for (const TBytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ESC 3 24 sets the line spacing to the band height before the first band; kEnd sets 30 and feeds
// two lines.
const TBytes kStart = {0x1B, 0x33, 0x18};
const TBytes kEnd = {0x1B, 0x33, 0x1E, 0x0A, 0x0A};

TEST(PrintingEscPos, BandCountAndHeaderPerSize) {
  // Bands round up, so 25 or 30 rows need two and 1000 rows need 42. nL and nH are the width's low
  // and high bytes: 380 = 0x017C.
  struct Case {
    int width, height, bands;
    std::uint8_t nL, nH;
  } cases[] = {
      {8, 0, 0, 0, 0},          {8, 1, 1, 0x08, 0x00},       {8, 24, 1, 0x08, 0x00},
      {8, 25, 2, 0x08, 0x00},   {8, 30, 2, 0x08, 0x00},      {300, 5, 1, 0x2C, 0x01},
      {256, 48, 2, 0x00, 0x01}, {380, 1000, 42, 0x7C, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    const TBytes out = BitmapToEscPos(WhiteImage(c.width, c.height));
    // For width 8 this is 5 + 24 + 1 = 30 bytes.
    const std::size_t band = 5 + 3 * static_cast<std::size_t>(c.width) + 1;
    // Height 0 gives no band, only the 8 bytes of kStart and kEnd.
    ASSERT_EQ(out.size(), kStart.size() + c.bands * band + kEnd.size());
    EXPECT_EQ(TBytes(out.begin(), out.begin() + 3), kStart);
    EXPECT_EQ(TBytes(out.end() - 5, out.end()), kEnd);
    for (int b = 0; b < c.bands; ++b) {
      const auto at = out.begin() + 3 + b * band;
      EXPECT_EQ(TBytes(at, at + 5), (TBytes{0x1B, 0x2A, 0x21, c.nL, c.nH}));
      EXPECT_EQ(at[band - 1], 0x0A);
      // A white picture prints no dot at all.
      EXPECT_EQ(std::count(at + 5, at + band - 1, 0), static_cast<long>(3 * c.width));
    }
  }
}

TEST(PrintingEscPos, SmallPictureExactBytes) {
  // 2 x 10: dots at (0,0), (0,7) and (1,9); a grey pixel of 100 counts as a dot, one of
  // 200 does not.
  TBitmap image = WhiteImage(2, 10);
  image.ScanLine(0)[0] = claBlack;
  image.ScanLine(7)[0] = 0xFF646464;
  image.ScanLine(9)[1] = claBlack;
  image.ScanLine(3)[1] = 0xFFC8C8C8;
  // Each column is three bytes with the top row in the high bit. Rows 0 and 7 give 0x80 | 0x01 =
  // 0x81, and row 9 is bit 6 of the second byte, 0x40.
  const TBytes band = {0x1B, 0x2A, 0x21, 0x02, 0x00,  // 2 columns
                       0x81, 0x00, 0x00,              // column 0: rows 0 and 7
                       0x00, 0x40, 0x00,              // column 1: row 9
                       0x0A};
  EXPECT_EQ(BitmapToEscPos(image), Concat({kStart, band, kEnd}));
}

TEST(PrintingEscPos, RowsBelowThePictureAreBlank) {
  // A black 1 x 30 picture: the second band holds rows 24-29, rows 30-47 stay empty.
  TBitmap image = WhiteImage(1, 30);
  for (int y = 0; y < 30; ++y) image.ScanLine(y)[0] = claBlack;
  const TBytes first = {0x1B, 0x2A, 0x21, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x0A};
  // Rows 24 to 29 fill the six high bits of the first byte, 0xFC.
  const TBytes second = {0x1B, 0x2A, 0x21, 0x01, 0x00, 0xFC, 0x00, 0x00, 0x0A};
  EXPECT_EQ(BitmapToEscPos(image), Concat({kStart, first, second, kEnd}));
}

TEST(PrintingEscPos, GreyThresholdIgnoresAlpha) {
  struct Case {
    std::uint32_t pixel;
    bool dot;
  } cases[] = {
      {0xFF000000, true},  {0xFFFFFFFF, false}, {0xFF7F7F7F, true},  {0xFF808080, false},
      {0xFFFF0000, true},  {0xFF00FF00, false}, {0xFF0000FF, true},  {0xFF00D800, true},
      {0xFF00D900, false}, {0x00000000, true},  {0x00FFFFFF, false}, {0x80808080, false},
  };
  TBitmap image = WhiteImage(static_cast<int>(std::size(cases)), 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) image.ScanLine(0)[i] = cases[i].pixel;
  const TCustomBitmapData data = MonochromeBitmap(image);
  ASSERT_EQ(data.Width, static_cast<int>(std::size(cases)));
  ASSERT_EQ(data.Height, 1);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(data.Dots[i], cases[i].dot) << std::hex << cases[i].pixel;
}

}  // namespace
}  // namespace ordalis
