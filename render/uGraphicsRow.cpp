// TDrawableRow: the three passes (height cap, layout, drawing) over a row's cells.
#include <algorithm>
#include <cmath>
#include <vector>

#include "uGraphicsCanvas_internal.h"

namespace ordalis {

namespace {

// Delphi-compatible rounding: halves go to the even neighbour.
int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }
int Trunc(double v) { return static_cast<int>(std::trunc(v)); }

struct TMeasured {
  TPangoLayoutPtr layout;  // null for an empty text
  double width = 0;        // logical extents in pixels
  double height = 0;
};

TMeasured Measure(TCanvas::TImpl& im, const TDrawableField& f, double areaWidth) {
  TMeasured m;
  if (f.Text.empty()) return m;
  const TCustomTextSettings& ts = f.TextSettings;
  m.layout = im.Layout(f.Text, ts.Font, ts.WordWrap, areaWidth, ts.HorzAlign);
  PangoRectangle logical;
  pango_layout_get_extents(m.layout.get(), nullptr, &logical);
  m.width = static_cast<double>(logical.width) / PANGO_SCALE;
  // Text covers whole pixel rows: a glyph reaching into the last partial row (the
  // underscore does) must not be clipped away.
  m.height = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  return m;
}

void DrawText(cairo_t* cr, const TDrawableField& f, const TMeasured& m) {
  const TCustomTextSettings& ts = f.TextSettings;
  if (!m.layout || (ts.FontColor >> 24) == 0) return;
  const TRectF& r = f.TextRect;
  if (r.Width() <= 0 || r.Height() <= 0) return;
  double x = r.Left;
  if (!ts.WordWrap) {  // the layout has no width of its own: align it in the area
    if (ts.HorzAlign == TTextAlign::Trailing) x = r.Right - m.width;
    else if (ts.HorzAlign == TTextAlign::Center) x = r.Left + (r.Width() - m.width) / 2;
  }
  double y = r.Top;
  if (ts.VertAlign == TTextAlign::Trailing) y = r.Bottom - m.height;
  else if (ts.VertAlign == TTextAlign::Center) y = r.Top + (r.Height() - m.height) / 2;
  cairo_save(cr);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_clip(cr);
  SetSourceColor(cr, ts.FontColor);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, m.layout.get());
  cairo_restore(cr);
}

thread_local TDrawingRecorder* tRecorder = nullptr;

}  // namespace

TDrawingRecorder::TDrawingRecorder() { tRecorder = this; }
TDrawingRecorder::~TDrawingRecorder() {
  if (tRecorder == this) tRecorder = nullptr;
}
TDrawingRecorder* TDrawingRecorder::Current() { return tRecorder; }

TDrawableRow::TDrawableRow(TAlphaColor BrushColor, TAlphaColor StrokeColor)
    : FBrushColor(BrushColor), FStrokeColor(StrokeColor) {}

TDrawableField& TDrawableRow::AddField() {
  TDrawableField& f = Fields.emplace_back();
  f.Margins = TRectF{2, 2, 2, 2};
  f.BrushColor = FBrushColor;
  f.StrokeColor = FStrokeColor;
  return f;
}

TDrawableField& TDrawableRow::AddField(const TDrawableField& field) {
  return Fields.emplace_back(field);
}

TRect TDrawableRow::Draw(TCanvas& canvas, const TRectF& rect) {
  TCanvas::TImpl& im = canvas.Impl();

  // Pass 1: no row is taller than ten lines of its tallest font.
  int cap = 0;
  for (const TDrawableField& f : Fields)
    cap = std::max(cap, RoundEven(10 * canvas.LineHeight(f.TextSettings.Font) + f.Margins.Top +
                                  f.Margins.Bottom));

  // Pass 2: text areas and the row height. The right edge takes the left margin off a
  // second time; documents are laid out with that narrower area.
  int height = 0;
  std::vector<TMeasured> measured;
  measured.reserve(Fields.size());
  double x = 0;
  for (TDrawableField& f : Fields) {
    TRectF area;
    area.Left = Trunc(rect.Left + x + f.Margins.Left);
    area.Top = Trunc(rect.Top + f.Margins.Top);
    area.Right = Trunc(rect.Left + x + f.Width - f.Margins.Right - f.Margins.Left);
    area.Bottom = Trunc(rect.Top + cap);
    measured.push_back(Measure(im, f, area.Width()));
    height = std::min(cap, std::max(height, RoundEven(measured.back().height + f.Margins.Bottom +
                                                      f.Margins.Top)));
    area.Bottom = area.Top + height;
    f.TextRect = area;
    x += f.Width;
  }

  // Pass 3: borders and texts.
  canvas.Reserve(rect.Top + height + 1);
  x = 0;
  for (std::size_t i = 0; i < Fields.size(); ++i) {
    const TDrawableField& f = Fields[i];
    canvas.StrokeRect(TRectF{rect.Left + x, rect.Top, rect.Left + x + f.Width, rect.Top + height},
                      f.StrokeColor);
    DrawText(im.cr.get(), f, measured[i]);  // Reserve may have replaced the context
    x += f.Width;
  }

  if (TDrawingRecorder* rec = TDrawingRecorder::Current()) {
    TDrawingRecorder::TRow& noted = rec->Rows.emplace_back();
    noted.Top = Trunc(rect.Top);
    noted.Height = height;
    for (const TDrawableField& f : Fields) noted.Texts.push_back(f.Text);
  }

  TRect result;
  result.Left = Trunc(rect.Left);
  result.Top = Trunc(rect.Top);
  result.Right = Trunc(rect.Right);
  result.Bottom = result.Top + height;
  return result;
}

}  // namespace ordalis
