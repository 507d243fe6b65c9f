// The canvas: a growable cairo work image, stroke state, fonts and text layouts.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

#include "uGraphicsCanvas_internal.h"

namespace ordalis {

namespace {

// The work image is backed in steps: first this many rows, then doubling up to its height.
constexpr int kInitialRows = 1024;

[[noreturn]] void CanvasError(const std::string& what) {
  throw EOrdalisError(rcMethodExecutionException, "Canvas error: " + what);
}

// Advance widths in font units (2048 per em): Consolas 1126, DejaVu Sans Mono 1233.
constexpr double kReplacementScale = 1126.0 / 1233.0;

bool IsReplaced(const std::string& family) {
  return family.empty() || strcasecmp(family.c_str(), kDocumentFontFamily) == 0;
}

std::string FontKey(const TCustomFont& f) {
  return f.Family + '\x1f' + std::to_string(f.Size) + '\x1f' + std::to_string(f.Style);
}

}  // namespace

std::string ResolveFontFamily(const std::string& family) {
  // The documents ask for Consolas, which Linux does not ship; the replacement is named
  // explicitly so that fontconfig's idea of "monospace" (which may lack Kazakh letters)
  // never decides. Other families keep the replacement as their fallback.
  if (IsReplaced(family) || strcasecmp(family.c_str(), kMonospaceFamily) == 0)
    return kMonospaceFamily;
  return family + "," + kMonospaceFamily;
}

void TBitmap::SetSize(int width, int height) {
  if (width < 0 || height < 0 || width > kMaxBitmapSide || height > kMaxBitmapSide ||
      static_cast<long long>(width) * height > kMaxBitmapPixels)
    throw EOrdalisError(rcMethodExecutionException,
                        "Invalid image size " + std::to_string(width) + "x" +
                            std::to_string(height));
  try {
    pixels_.assign(static_cast<std::size_t>(width) * height, claWhite);
  } catch (const std::bad_alloc&) {
    throw EOrdalisError(rcMethodExecutionException, "Out of memory for the image");
  }
  width_ = width;
  height_ = height;
}

int GetMaxImageSide() {
  // Cairo's image surfaces stop at 32767 pixels a side; half of that bounds the work image
  // of a 380 pixel receipt to about 25 MB, which is plenty for any real document.
  return 16384;
}

TCanvas::TCanvas(int width, int height) : width_(width), height_(height), impl_(new TImpl) {
  if (width <= 0 || height <= 0 || width > GetMaxImageSide() || height > GetMaxImageSide())
    CanvasError("invalid work image size " + std::to_string(width) + "x" +
                std::to_string(height));
  PangoFontMap* map = pango_cairo_font_map_get_default();  // one per thread, not owned
  impl_->pango.reset(pango_font_map_create_context(map));
  cairo_font_options_t* opts = cairo_font_options_create();
  cairo_font_options_set_antialias(opts, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_SLIGHT);
  cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(impl_->pango.get(), opts);
  cairo_font_options_destroy(opts);
  pango_context_set_base_dir(impl_->pango.get(), PANGO_DIRECTION_LTR);
  Reserve(std::min(kInitialRows, height_));
}

TCanvas::~TCanvas() = default;

void TCanvas::Reserve(double bottom) {
  int need = bottom >= height_ ? height_ : static_cast<int>(std::ceil(std::max(0.0, bottom)));
  TImpl& im = *impl_;
  if (need <= im.rows) return;
  int rows = im.rows == 0 ? need : std::min(height_, std::max(need, im.rows * 2));
  if (static_cast<long long>(width_) * rows > TBitmap::kMaxBitmapPixels)
    CanvasError("the picture is too large (" + std::to_string(width_) + "x" +
                std::to_string(rows) + ")");
  if (im.surface) cairo_surface_flush(im.surface.get());
  im.cr.reset();
  im.surface.reset();
  try {
    im.store.resize(static_cast<std::size_t>(width_) * rows, claWhite);
  } catch (const std::bad_alloc&) {
    CanvasError("out of memory for " + std::to_string(width_) + "x" + std::to_string(rows));
  }
  im.rows = rows;
  // ARGB32 rows of a multiple of 4 bytes need no padding: the stride is width * 4.
  TCairoSurfacePtr surface(cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(im.store.data()), CAIRO_FORMAT_ARGB32, width_, rows,
      width_ * 4));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
    CanvasError(cairo_status_to_string(cairo_surface_status(surface.get())));
  TCairoPtr cr(cairo_create(surface.get()));
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
    CanvasError(cairo_status_to_string(cairo_status(cr.get())));
  im.surface = std::move(surface);
  im.cr = std::move(cr);
}

void TCanvas::SetStroke(TAlphaColor color, double thickness, bool dashed) {
  impl_->strokeColor = color;
  impl_->strokeThickness = thickness;
  impl_->strokeDashed = dashed;
}

namespace {
void ApplyStroke(cairo_t* cr, const TCanvas::TImpl& im, TAlphaColor color) {
  SetSourceColor(cr, color);
  cairo_set_line_width(cr, im.strokeThickness);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
  if (im.strokeDashed) {
    const double dash[] = {3 * im.strokeThickness, im.strokeThickness};
    cairo_set_dash(cr, dash, 2, 0);
  } else {
    cairo_set_dash(cr, nullptr, 0, 0);
  }
}
}  // namespace

void TCanvas::DrawLine(double x1, double y1, double x2, double y2) {
  if ((impl_->strokeColor >> 24) == 0) return;
  Reserve(std::max(y1, y2) + impl_->strokeThickness);
  cairo_t* cr = impl_->cr.get();
  cairo_save(cr);
  ApplyStroke(cr, *impl_, impl_->strokeColor);
  cairo_move_to(cr, x1, y1);
  cairo_line_to(cr, x2, y2);
  cairo_stroke(cr);
  cairo_restore(cr);
}

void TCanvas::StrokeRect(const TRectF& r, TAlphaColor color) {
  if ((color >> 24) == 0) return;
  Reserve(r.Bottom + impl_->strokeThickness);
  cairo_t* cr = impl_->cr.get();
  cairo_save(cr);
  ApplyStroke(cr, *impl_, color);
  cairo_rectangle(cr, r.Left, r.Top, r.Width(), r.Height());
  cairo_stroke(cr);
  cairo_restore(cr);
}

void TCanvas::FillSquares(const std::vector<TRectF>& squares, TAlphaColor color) {
  if (squares.empty() || (color >> 24) == 0) return;
  double bottom = 0;
  for (const TRectF& s : squares) bottom = std::max(bottom, s.Bottom);
  Reserve(bottom);
  cairo_t* cr = impl_->cr.get();
  cairo_save(cr);
  SetSourceColor(cr, color);
  // Without antialiasing a module edge that falls inside a pixel goes to one side instead
  // of leaving a grey pixel: readers threshold cleanly even at two pixels per module.
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  // One path with the default non-zero winding: touching squares merge without seams.
  for (const TRectF& s : squares) cairo_rectangle(cr, s.Left, s.Top, s.Width(), s.Height());
  cairo_fill(cr);
  cairo_restore(cr);
}

TCanvas::TImpl::TFontEntry& TCanvas::TImpl::Font(const TCustomFont& font) {
  std::string key = FontKey(font);
  auto it = fonts.find(key);
  if (it != fonts.end()) return it->second;
  TFontEntry e;
  e.desc.reset(pango_font_description_new());
  pango_font_description_set_family(e.desc.get(), ResolveFontFamily(font.Family).c_str());
  double size = std::clamp(font.Size, 1, 1000) * (IsReplaced(font.Family) ? kReplacementScale : 1);
  pango_font_description_set_absolute_size(e.desc.get(), size * PANGO_SCALE);
  pango_font_description_set_weight(e.desc.get(),
                                    font.Style & fsBold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(e.desc.get(),
                                   font.Style & fsItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return fonts.emplace(std::move(key), std::move(e)).first->second;
}

TPangoLayoutPtr TCanvas::TImpl::Layout(const std::string& text, const TCustomFont& font,
                                       bool wrap, double width, TTextAlign align) {
  TPangoLayoutPtr layout(pango_layout_new(pango.get()));
  PangoLayout* l = layout.get();
  pango_layout_set_auto_dir(l, FALSE);
  pango_layout_set_font_description(l, Font(font).desc.get());
  if (font.Style & (fsUnderline | fsStrikeOut)) {
    PangoAttrList* attrs = pango_attr_list_new();
    if (font.Style & fsUnderline)
      pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
    if (font.Style & fsStrikeOut) pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_alignment(l, align == TTextAlign::Center     ? PANGO_ALIGN_CENTER
                                : align == TTextAlign::Trailing ? PANGO_ALIGN_RIGHT
                                                                : PANGO_ALIGN_LEFT);
  if (wrap) {
    pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_width(l, static_cast<int>(std::max(0.0, width) * PANGO_SCALE));
  }
  // Texts come from journal blobs and callers: bytes that are not UTF-8 are drawn as
  // replacement characters rather than handed to pango, which would refuse them.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
  } else {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    pango_layout_set_text(l, valid, -1);
    g_free(valid);
  }
  return layout;
}

double TCanvas::LineHeight(const TCustomFont& font) {
  TImpl::TFontEntry& e = impl_->Font(font);
  if (e.lineHeight < 0) {
    TPangoLayoutPtr l = impl_->Layout("W", font, false, 0, TTextAlign::Leading);
    PangoRectangle logical;
    pango_layout_get_extents(l.get(), nullptr, &logical);
    e.lineHeight = std::ceil(static_cast<double>(logical.height) / PANGO_SCALE);
  }
  return e.lineHeight;
}

int TCanvas::UnknownGlyphs(const std::string& text, const TCustomFont& font) {
  TPangoLayoutPtr l = impl_->Layout(text, font, false, 0, TTextAlign::Leading);
  return pango_layout_get_unknown_glyphs_count(l.get());
}

void TCanvas::CopyTo(TBitmap& target, int width, int height) const {
  width = std::min({width, width_, target.Width()});
  height = std::min({height, impl_->rows, target.Height()});
  if (width <= 0 || height <= 0) return;
  if (impl_->surface) cairo_surface_flush(impl_->surface.get());
  for (int y = 0; y < height; ++y)
    std::memcpy(target.ScanLine(y), impl_->store.data() + static_cast<std::size_t>(y) * width_,
                static_cast<std::size_t>(width) * 4);
}

void TCanvas::MoveTo(TBitmap& target, int width, int height) {
  TImpl& im = *impl_;
  if (width != width_ || height > im.rows || height < 0) {
    target.SetSize(width, height);
    CopyTo(target, width, height);
    return;
  }
  if (im.surface) cairo_surface_flush(im.surface.get());
  im.cr.reset();
  im.surface.reset();
  im.store.resize(static_cast<std::size_t>(width) * height);
  target.pixels_ = std::move(im.store);
  target.width_ = width;
  target.height_ = height;
  im.store.clear();
  im.rows = 0;
}

}  // namespace ordalis
