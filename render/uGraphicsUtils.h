// Drawing primitives shared by every document picture: bitmaps, the canvas, text rows made
// of cells, the image frame, the QR block and PNG encoding.
//
// A picture is a white image of fixed width filled from top to bottom with rows of text
// cells (TDrawableRow), then cut to the height used. Text is laid out by pango and drawn by
// cairo. Everything here is single-threaded per object: one canvas, row or bitmap is used by
// one thread at a time; different threads may render different pictures at once.
//
// Failures (an encoder refusing its input, a bitmap too large to allocate, libpng errors)
// are raised as EOrdalisError with code 4 (method_execution_exception).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "uTypes.h"

namespace ordalis {

// 32-bit ARGB, alpha in the top byte. An alpha of 0 draws nothing.
using TAlphaColor = std::uint32_t;
constexpr TAlphaColor claBlack = 0xFF000000;
constexpr TAlphaColor claWhite = 0xFFFFFFFF;
constexpr TAlphaColor claSilver = 0xFFC0C0C0;
constexpr TAlphaColor claNull = 0x00000000;

// Used for both directions: Leading is left or top, Trailing right or bottom.
enum class TTextAlign : std::uint8_t { Center = 0, Leading = 1, Trailing = 2 };

enum TFontStyle : std::uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = std::uint8_t;  // a set of TFontStyle bits

// The family documents ask for. It is not installed on Linux; the canvas draws it with
// kMonospaceFamily, a monospaced face that has every Kazakh letter and the tenge sign.
inline constexpr const char* kDocumentFontFamily = "Consolas";
inline constexpr const char* kMonospaceFamily = "DejaVu Sans Mono";

// Size is in pixels of the em square. Documents are laid out for Consolas, whose glyphs are
// narrower than those of its replacement; the canvas draws the replacement at the size
// where both advance equally, so lines break where the documents expect them.
struct TCustomFont {
  std::string Family = kDocumentFontFamily;
  std::int32_t Size = 16;
  TFontStyles Style = 0;
};

struct TCustomTextSettings {
  TTextAlign HorzAlign = TTextAlign::Leading;
  TTextAlign VertAlign = TTextAlign::Leading;
  TCustomFont Font;
  TAlphaColor FontColor = claBlack;
  bool WordWrap = true;
};

struct TRect {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
};

struct TRectF {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
  double Width() const { return Right - Left; }
  double Height() const { return Bottom - Top; }
};

// A finished picture: Width x Height pixels of 32-bit ARGB (alpha in the top byte, colour
// premultiplied by alpha as cairo keeps it; every renderer here produces opaque pixels).
// Rows are contiguous, row y starts at Pixels() + y * Width().
class TBitmap {
 public:
  TBitmap() = default;
  // Resizes and clears to opaque white. Raises when a side is negative or above
  // kMaxBitmapSide, the pixels exceed kMaxBitmapPixels, or memory runs out.
  void SetSize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Empty() const { return width_ == 0 || height_ == 0; }
  std::uint32_t* ScanLine(int y) { return pixels_.data() + static_cast<std::size_t>(y) * width_; }
  const std::uint32_t* ScanLine(int y) const {
    return pixels_.data() + static_cast<std::size_t>(y) * width_;
  }
  TAlphaColor Pixel(int x, int y) const { return ScanLine(y)[x]; }

  // The largest side a finished picture may have (the PNG and printing paths take it).
  static constexpr int kMaxBitmapSide = 32767;
  // The most pixels of one picture or work image (256 MB): a huge requested width on a
  // long document is refused instead of exhausting memory.
  static constexpr long long kMaxBitmapPixels = 1LL << 26;

 private:
  friend class TCanvas;
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
};

// The largest width or height of a work image on this canvas. Pictures taller than this
// are cut; a wider requested width keeps its size with the right part left white.
int GetMaxImageSide();

// PNG file bytes of the bitmap: 8-bit RGBA, fast compression (pictures are mostly white).
std::string EncodePng(const TBitmap& image);
// Writes EncodePng(image) to a file; raises on I/O errors.
void SavePngFile(const TBitmap& image, const std::string& path);

// The drawing surface of one picture: a work image of a fixed logical size, cleared to
// white. Its backing store grows on demand in steps, so a picture that uses 1 000 rows of a
// 16 384-row work image does not pay for the rest. Owns its cairo and pango handles.
class TCanvas {
 public:
  TCanvas(int width, int height);
  ~TCanvas();
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }

  // Makes rows [0, bottom) of the work image addressable (clamped to Height()).
  void Reserve(double bottom);

  // Stroke used for cell borders and lines; it stays until changed.
  void SetStroke(TAlphaColor color, double thickness, bool dashed);
  void DrawLine(double x1, double y1, double x2, double y2);
  void StrokeRect(const TRectF& r, TAlphaColor color);
  // Fills the squares (x, y, side) in one path with an opaque colour.
  void FillSquares(const std::vector<TRectF>& squares, TAlphaColor color);

  // Height in pixels one line of the font takes (measured on "W"); cached per font.
  double LineHeight(const TCustomFont& font);
  // Pango glyphs the last laid-out text could not find in any font (tests: no empty boxes).
  int UnknownGlyphs(const std::string& text, const TCustomFont& font);

  // Copies [0, width) x [0, height) of the work image into the top left of the target.
  void CopyTo(TBitmap& target, int width, int height) const;
  // Makes target the work image's top width x height pixels (white beyond the work image).
  // Hands the backing store over when it can, leaving the canvas empty; draw nothing after.
  void MoveTo(TBitmap& target, int width, int height);

  struct TImpl;
  TImpl& Impl() { return *impl_; }

 private:
  int width_;
  int height_;
  std::unique_ptr<TImpl> impl_;
};

// One cell of a row. Plain value: callers keep a row per row shape and change texts,
// widths and settings between draws.
struct TDrawableField {
  TAlphaColor BrushColor = 0;  // kept with the cell, not drawn
  TRect GridRect;              // kept with the cell, not drawn
  TRectF Margins;              // inner spacing of the text (left, top, right, bottom)
  TAlphaColor StrokeColor = 0; // cell border; transparent draws nothing
  std::string Text;            // UTF-8; "\r" starts a new line
  TRectF TextRect;             // filled in by the layout pass
  TCustomTextSettings TextSettings;
  std::int32_t Width = 0;      // pixels
};

// The line break inside a cell text.
inline constexpr const char* LB = "\r";

class TDrawableRow {
 public:
  TDrawableRow(TAlphaColor BrushColor = 0, TAlphaColor StrokeColor = 0);

  // A new cell with default text settings, margins 2 on every side and the row's colours.
  // The reference stays valid as further cells are added.
  TDrawableField& AddField();
  // Appends a copy of the cell as it is.
  TDrawableField& AddField(const TDrawableField& field);

  // Lays out and draws the cells left to right from Rect's top left corner (Rect is the
  // area below the rows drawn so far). Returns the row's rectangle: Rect's left and top,
  // right = Trunc(Rect.Right), height = the row height (at most ten lines of the tallest font
  // plus margins).
  TRect Draw(TCanvas& canvas, const TRectF& rect);

  TAlphaColor FBrushColor;
  TAlphaColor FStrokeColor;
  std::int32_t Width = 0;  // not used by the layout
  std::deque<TDrawableField> Fields;
};

// The QR block: Text encoded at level Q with automatic mode choice and a quiet zone of one
// module, centred in Rect with a fractional module size, dark modules filled in black.
// Leaves the canvas stroke solid black of thickness 1. An empty text draws nothing; a text
// too long for any QR version raises.
void DrawQRCode(TCanvas& canvas, const std::string& text, const TRectF& rect);

// Test and support seam: while a recorder is alive, every row and QR block drawn on its
// thread is noted in drawing order, so a picture's texts can be checked without reading
// pixels. Recorders do not nest; nothing is recorded when none is alive.
class TDrawingRecorder {
 public:
  struct TRow {
    int Top = 0;
    int Height = 0;
    std::vector<std::string> Texts;  // one per cell, left to right
  };
  struct TQRBlock {
    std::string Text;
    TRectF Rect;
  };
  TDrawingRecorder();
  ~TDrawingRecorder();
  TDrawingRecorder(const TDrawingRecorder&) = delete;
  TDrawingRecorder& operator=(const TDrawingRecorder&) = delete;

  std::vector<TRow> Rows;
  std::vector<TQRBlock> QRBlocks;

  // The recorder of the calling thread, or null.
  static TDrawingRecorder* Current();
};

// The frame every document picture is drawn in: a work image min(W, M) wide and M high
// (W the requested width or 380 for 0, M = GetMaxImageSide()), and a cut to the height used.
class TImageFrame {
 public:
  explicit TImageFrame(std::uint32_t requestedWidth);

  TCanvas& Canvas() { return canvas_; }
  int Width() const { return canvas_.Width(); }   // work image width
  int Height() const { return canvas_.Height(); } // work image height (M)
  // A cell width given in percent of the work image width.
  int Percent(int p) const;
  // Draws the row at (x0, y) across the image and returns its height.
  int DrawRow(TDrawableRow& row, int x0, int y);
  // Result: W x min(y, M), the work image's top part, white beyond its width.
  void Finish(TBitmap& image, int y);

  static constexpr int kDefaultWidth = 380;

 private:
  int requested_;
  TCanvas canvas_;
};

// The separator row: one 99 % cell of 100 silver underscores, not wrapped, on a row with
// both colours transparent.
void InitSeparatorRow(TDrawableRow& row, const TImageFrame& frame);

// One 99 % cell, centred: headings and single-line blocks of the documents.
void InitCentredRow(TDrawableRow& row, const TImageFrame& frame);

// A caption and its value: 60 % left-aligned, then 39 % right-aligned.
void InitPairRow(TDrawableRow& row, const TImageFrame& frame);

}  // namespace ordalis
