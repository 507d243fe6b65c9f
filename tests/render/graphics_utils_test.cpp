// Drawing primitives: row layout, clipping, the image frame, the QR block, PNG encoding
// and the document font.
#include <gtest/gtest.h>

#include <cmath>

#include <png.h>

#include "render_test_util.h"
#include "uGraphicsCanvas_internal.h"
#include "uGraphicsUtils.h"

using namespace ordalis;
using namespace ordalis::test;

namespace {

std::string Lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "\r" : "") + std::string("line ") + std::to_string(i);
  return s;
}

}  // namespace

TEST(RenderPrimitives, RowHeightFollowsTheTallestCellUpToTenLines) {
  // Width 0 asks for the default frame; only its canvas is used here, for measuring and drawing.
  TImageFrame frame(0);
  const double lh = frame.Canvas().LineHeight(TCustomFont());
  // A row is its line height times the line count plus 4 pixels, rounded. With a line height of
  // 17.3, for example, one line gives 21 and the ten-line cap gives 177.
  const int one = static_cast<int>(std::nearbyint(lh + 4));
  const int cap = static_cast<int>(std::nearbyint(10 * lh + 4));
  struct Case {
    std::string left, right;
    int expected;
    int tolerance = 0;  // lines measured together may round to fewer pixels than apart
  } cases[] = {
      {"abc", "def", one},
      {"", "", 4},  // an empty text needs no line
      {"a", Lines(3), static_cast<int>(std::nearbyint(3 * lh + 4)), 3},
      {Lines(25), "x", cap},
      {std::string(2000, 'W'), "", cap},  // wraps to far more than ten lines
  };
  // Each case draws a new row at the same place on the same canvas; only the returned geometry is
  // checked, so the overlap does not matter.
  for (const Case& c : cases) {
    TDrawableRow row(0, 0);
    // Two 150-pixel cells inside a 376-pixel-wide rectangle; the rest of the width stays unused.
    row.AddField().Width = 150;
    row.AddField().Width = 150;
    row.Fields[0].Text = c.left;
    row.Fields[1].Text = c.right;
    // A bottom of 16384 leaves the height unconstrained, so the ten-line cap comes from the row,
    // not from the rectangle.
    TRect r = row.Draw(frame.Canvas(), TRectF{2, 10, 378, 16384});
    EXPECT_NEAR(r.Height(), c.expected, c.tolerance) << c.left.substr(0, 20);
    // The returned rectangle keeps the given left, top and right; only the height is computed.
    EXPECT_EQ(r.Left, 2);
    EXPECT_EQ(r.Top, 10);
    EXPECT_EQ(r.Right, 378);
    // The second cell's text area: left margin once on the left, twice off the right.
    EXPECT_EQ(row.Fields[1].TextRect.Left, 2 + 150 + 2);
    // With the second cell spanning 152 to 302, these come to 154 and 298.
    EXPECT_EQ(row.Fields[1].TextRect.Right, 2 + 300 - 2 - 2);
  }
}

TEST(RenderPrimitives, TextNeverLeavesItsCell) {
  // A long unwrapped line, a tall wrapped text and a right-aligned cell; nothing may be
  // drawn outside the cells' text areas.
  struct Case {
    std::string text;
    bool wrap;
    TTextAlign align;
  } cases[] = {
      {std::string(100, '_'), false, TTextAlign::Leading},
      {std::string(100, 'M'), false, TTextAlign::Trailing},
      {std::string(3000, 'M'), true, TTextAlign::Center},
  };
  for (const Case& c : cases) {
    // A new frame for each case, so ink from one case cannot show up in the next.
    TImageFrame frame(0);
    TDrawableRow row(0, 0);
    TDrawableField& f = row.AddField();
    f.Width = 120;
    f.Text = c.text;
    f.TextSettings.WordWrap = c.wrap;
    f.TextSettings.HorzAlign = c.align;
    TRect r = row.Draw(frame.Canvas(), TRectF{10, 10, 370, 16384});
    TBitmap image;
    // The image is cut at height 400, and DarkBox then gives the bounding box of all dark pixels.
    frame.Finish(image, 400);
    const TRectF& t = f.TextRect;
    TRect ink = DarkBox(image, TRect{0, 0, image.Width(), image.Height()});
    ASSERT_GT(ink.Width(), 0);
    EXPECT_GE(ink.Left, t.Left);
    EXPECT_LE(ink.Right, t.Right);
    EXPECT_GE(ink.Top, t.Top);
    EXPECT_LE(ink.Bottom, t.Bottom);
    // The text area spans the whole row height, so even the 3000-character wrapped text must stay
    // inside it.
    EXPECT_EQ(t.Bottom, t.Top + r.Height());
    // Nothing may be drawn right of the text area; this catches an unwrapped line that runs on
    // instead of being clipped.
    EXPECT_TRUE(AllWhite(image, TRect{int(t.Right), 0, image.Width(), image.Height()}));
    if (c.align == TTextAlign::Trailing) {
      // Trailing alignment puts the ink's right edge within 3 pixels of the text area's right
      // edge.
      EXPECT_GE(ink.Right, t.Right - 3);
    }
  }
}

TEST(RenderPrimitives, FrameWidthAndCut) {
  struct Case {
    std::uint32_t requested;
    int cutAt;
    int width, height;
  } cases[] = {
      {0, 100, 380, 100},
      {200, 57, 200, 57},
      {20000, 40, 20000, 40},               // wider than the work image: right part white
      {300, 20000, 300, GetMaxImageSide()}, // taller than the limit: cut at the limit
  };
  for (const Case& c : cases) {
    // Requested width 0 gives 380 pixels; any other accepted width is used as given.
    TImageFrame frame(c.requested);
    TDrawableRow row(0, 0);
    TDrawableField& f = row.AddField();
    // Ninety-nine percent of the frame width, so the 300 X's fill most of a row whatever that
    // width is.
    f.Width = frame.Percent(99);
    f.Text = std::string(300, 'X');
    frame.DrawRow(row, 1, 5);
    TBitmap image;
    // The second argument sets the image height, clamped to GetMaxImageSide() as the last case
    // shows.
    frame.Finish(image, c.cutAt);
    EXPECT_EQ(image.Width(), c.width);
    EXPECT_EQ(image.Height(), c.height);
    // Ink must appear near the top left, within the first 380 by 30 pixels or the whole image if
    // smaller.
    EXPECT_GT(DarkBox(image, TRect{0, 0, std::min(c.width, 380), std::min(c.height, 30)}).Width(), 0);
    if (c.width > GetMaxImageSide()) {
      // In the 20000-wide case, every column from GetMaxImageSide() on stays white.
      EXPECT_TRUE(AllWhite(image, TRect{GetMaxImageSide(), 0, c.width, c.height}));
    }
  }
  // Widths beyond the bitmap limit throw at construction. 0xFFFFFFFF also covers the top of the
  // unsigned range, which would read as -1 if taken as a signed 32-bit value.
  EXPECT_THROW(TImageFrame(TBitmap::kMaxBitmapSide + 1), EOrdalisError);
  EXPECT_THROW(TImageFrame(0xFFFFFFFFu), EOrdalisError);
}

TEST(RenderPrimitives, QRCodeDecodesAndIsCentred) {
  const std::string link =
      "https://consumer.oofd.kz?i=2950452963&f=010102360816&s=4500.00&t=20240115T143022";
  TTempDir dir;
  struct Case {
    TRectF rect;
  } cases[] = {
      {{0, 0, 300, 300}},
      {{10, 20, 410, 120}},   // wider than high: sized by the height, centred horizontally
      {{5, 5, 95.5, 400}},    // higher than wide, fractional module size
  };
  for (const Case& c : cases) {
    TCanvas canvas(420, 420);
    DrawQRCode(canvas, link, c.rect);
    TBitmap image;
    image.SetSize(420, 420);
    // The canvas is copied into a bitmap of the same size so it can be saved as PNG and decoded by
    // ReadQRCodes.
    canvas.CopyTo(image, 420, 420);
    std::string path = dir.File("qr.png");
    SavePngFile(image, path);
    EXPECT_EQ(ReadQRCodes(path), link);
    TRect ink = DarkBox(image, TRect{0, 0, 420, 420});
    // The code is square within 1.5 pixels even when the rectangle is not.
    EXPECT_NEAR(ink.Width(), ink.Height(), 1.5);
    double side = std::min(c.rect.Width(), c.rect.Height());
    // Strictly smaller than the shorter side, so a margin is left around the modules.
    EXPECT_LT(ink.Width(), side);
    double leftGap = ink.Left - c.rect.Left, rightGap = c.rect.Right - ink.Right;
    double topGap = ink.Top - c.rect.Top, bottomGap = c.rect.Bottom - ink.Bottom;
    // Gaps on opposite sides agree within a twentieth of the side; for the 400 by 100 case that is
    // 5 pixels.
    EXPECT_NEAR(leftGap, rightGap, side / 20) << c.rect.Left;
    EXPECT_NEAR(topGap, bottomGap, side / 20) << c.rect.Top;
  }
}

TEST(RenderPrimitives, QRCodeEdgeInputs) {
  TCanvas canvas(100, 100);
  // An empty text draws nothing rather than an empty code.
  DrawQRCode(canvas, "", TRectF{0, 0, 100, 100});
  TBitmap image;
  image.SetSize(100, 100);
  canvas.CopyTo(image, 100, 100);
  EXPECT_TRUE(AllWhite(image, TRect{0, 0, 100, 100}));
  // 4000 bytes exceed the 2953-byte capacity of the largest QR version at the lowest error
  // correction level, so no code can hold them.
  EXPECT_THROW(DrawQRCode(canvas, std::string(4000, 'x'), TRectF{0, 0, 100, 100}), EOrdalisError);
  // Left equals right and top equals bottom, so the rectangle has no area.
  EXPECT_NO_THROW(DrawQRCode(canvas, "abc", TRectF{50, 50, 50, 50}));  // empty rectangle
}

TEST(RenderPrimitives, PngKeepsEveryPixelAsRgba) {
  TImageFrame frame(0);
  TDrawableRow row(0, 0);
  TDrawableField& f = row.AddField();
  f.Width = frame.Percent(99);
  f.Text = "Сатылым / Продажа 1500.00 ₸";
  f.TextSettings.Font.Style = fsBold;
  // DrawRow returns the row height, which sets where the image is cut.
  int h = frame.DrawRow(row, 2, 5);
  DrawQRCode(frame.Canvas(), "check", TRectF{100, 40, 200, 140});
  TBitmap image;
  // The cut is 150 pixels below the row; the QR block ends at 140, so it stays inside the image.
  frame.Finish(image, h + 150);
  std::string png = EncodePng(image);
  int w = 0, hh = 0, colorType = 0, depth = 0;
  // Decoding also reports the PNG colour type and bit depth.
  std::vector<std::uint32_t> back = DecodePng(png, w, hh, &colorType, &depth);
  EXPECT_EQ(colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  EXPECT_EQ(depth, 8);
  ASSERT_EQ(w, image.Width());
  ASSERT_EQ(hh, image.Height());
  for (int y = 0; y < hh; ++y)
    for (int x = 0; x < w; ++x)
      ASSERT_EQ(back[std::size_t(y) * w + x], image.Pixel(x, y)) << x << "," << y;
  // A default bitmap has no pixels, and EncodePng rejects it.
  EXPECT_THROW(EncodePng(TBitmap()), EOrdalisError);
}

TEST(RenderPrimitives, DocumentFontHasEveryKazakhLetterAndTheTengeSign) {
  TCanvas canvas(100, 100);
  const std::string letters =
      "ӘҒҚҢӨҰҮҺІ әғқңөұүһі АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ абвгдеёжзийклмнопрстуфхцчшщъыьэюя ₸ №";
  // Regular and bold are checked separately, since each may resolve to its own face.
  for (TFontStyles style : {TFontStyles(0), TFontStyles(fsBold)}) {
    TCustomFont font;
    font.Style = style;
    EXPECT_EQ(canvas.UnknownGlyphs(letters, font), 0);
    // Every glyph comes from the one monospaced face, so columns line up.
    TPangoLayoutPtr layout =
        canvas.Impl().Layout(letters, font, false, 0, TTextAlign::Leading);
    // Walks every run of the laid-out text; a fallback font for any glyph would show up as a run
    // with another family.
    for (PangoLayoutIter* it = pango_layout_get_iter(layout.get()); it;) {
      PangoLayoutRun* run = pango_layout_iter_get_run_readonly(it);
      if (run) {
        PangoFontDescription* d = pango_font_describe(run->item->analysis.font);
        EXPECT_STREQ(pango_font_description_get_family(d), kMonospaceFamily);
        pango_font_description_free(d);
      }
      // pango_layout_iter_next_run returns false after the last run. The iterator is freed there,
      // and the null pointer ends the loop.
      if (!pango_layout_iter_next_run(it)) {
        pango_layout_iter_free(it);
        it = nullptr;
      }
    }
  }
  // The check itself sees a missing glyph.
  EXPECT_GT(canvas.UnknownGlyphs("\U000F0000", TCustomFont()), 0);
}
