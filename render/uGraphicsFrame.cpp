// The image frame, the separator row and the QR block.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

#include <qrencode.h>

#include "uGraphicsCanvas_internal.h"

namespace ordalis {

namespace {
// Zero selects the default width. Other values are clamped to INT_MAX before the cast to int, so
// 0xFFFFFFFF becomes 2147483647 instead of a negative number, and the constructor then rejects it.
int EffectiveWidth(std::uint32_t requested) {
  return requested == 0 ? TImageFrame::kDefaultWidth
                        : static_cast<int>(std::min<std::uint32_t>(requested, 0x7FFFFFFF));
}
}  // namespace

// requested_ is declared before canvas_, so it is already set when canvas_ reads it. The canvas is
// capped at the maximum image side, while requested_ keeps the full width for Finish. Widths above
// kMaxBitmapSide raise after the canvas is built.
TImageFrame::TImageFrame(std::uint32_t requestedWidth)
    : requested_(EffectiveWidth(requestedWidth)),
      canvas_(std::min(requested_, GetMaxImageSide()), GetMaxImageSide()) {
  if (requested_ > TBitmap::kMaxBitmapSide)
    throw EOrdalisError(rcMethodExecutionException,
                        "Image width " + std::to_string(requested_) + " is too large");
}

// The product is taken in long long so it cannot overflow int, and the division truncates: 380 *
// 99 / 100 gives 376.
int TImageFrame::Percent(int p) const {
  return static_cast<int>(static_cast<long long>(Width()) * p / 100);
}

int TImageFrame::DrawRow(TDrawableRow& row, int x0, int y) {
  TRect r = row.Draw(canvas_, TRectF{double(x0), double(y), double(Width() - x0), double(Height())});
  return r.Height();
}

// A negative y becomes 0 and a y past the work image becomes Height(); the result keeps the full
// requested width.
void TImageFrame::Finish(TBitmap& image, int y) {
  int h = y < Height() ? std::max(y, 0) : Height();
  canvas_.MoveTo(image, requested_, h);
}

// Reassigning the row drops its earlier cells and makes both colours transparent.
void InitSeparatorRow(TDrawableRow& row, const TImageFrame& frame) {
  row = TDrawableRow(0, 0);
  TDrawableField& f = row.AddField();
  f.Width = frame.Percent(99);
  f.Text.assign(100, '_');
  f.TextSettings.WordWrap = false;
  f.TextSettings.FontColor = claSilver;
}

void InitCentredRow(TDrawableRow& row, const TImageFrame& frame) {
  TDrawableField& c = row.AddField();
  c.Width = frame.Percent(99);
  c.TextSettings.HorzAlign = TTextAlign::Center;
}

void InitPairRow(TDrawableRow& row, const TImageFrame& frame) {
  row.AddField().Width = frame.Percent(60);
  TDrawableField& value = row.AddField();
  value.Width = frame.Percent(39);
  value.TextSettings.HorzAlign = TTextAlign::Trailing;
}

namespace {
struct TQRDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
}  // namespace

void DrawQRCode(TCanvas& canvas, const std::string& text, const TRectF& rect) {
  // The stroke is set before any early return, so every path leaves the same stroke state.
  canvas.SetStroke(claBlack, 1, false);
  if (TDrawingRecorder* rec = TDrawingRecorder::Current()) rec->QRBlocks.push_back({text, rect});
  if (text.empty()) return;  // nothing to encode; the block stays white
  errno = 0;
  // Automatic mode choice: numeric, alphanumeric and 8-bit segments as the text allows.
  // A text with a NUL byte cannot go through the string interface and is sent as bytes.
  std::unique_ptr<QRcode, TQRDeleter> qr(
      text.find('\0') == std::string::npos
          ? QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_Q, QR_MODE_8, 1)
          : QRcode_encodeData(static_cast<int>(text.size()),
                              reinterpret_cast<const unsigned char*>(text.data()), 0,
                              QR_ECLEVEL_Q));
  if (!qr)
    throw EOrdalisError(rcMethodExecutionException,
                        errno == ERANGE ? "QR code: text too long (" +
                                              std::to_string(text.size()) + " bytes)"
                                        : "QR code: encoding failed");
  // Version 1 has 21 modules, so C is 23; a 230 x 200 rect gives m = 200/23 ≈ 8.70, dx = trunc(15)
  // = 15 and dy = 0.
  const int C = qr->width + 2;  // quiet zone of one module on each side
  const double m = std::min(rect.Width(), rect.Height()) / C;
  // An empty or inverted rect gives a module size of zero or less, and nothing is drawn.
  if (m <= 0) return;
  const double dx = std::trunc((rect.Width() - C * m) / 2);
  const double dy = std::trunc((rect.Height() - C * m) / 2);
  std::vector<TRectF> dark;
  dark.reserve(static_cast<std::size_t>(qr->width) * qr->width / 2);
  for (int r = 0; r < qr->width; ++r)
    for (int c = 0; c < qr->width; ++c)
      if (qr->data[r * qr->width + c] & 1) {
        double x = rect.Left + dx + (c + 1) * m, y = rect.Top + dy + (r + 1) * m;
        dark.push_back(TRectF{x, y, x + m, y + m});
      }
  canvas.FillSquares(dark, claBlack);
}

}  // namespace ordalis
