// Machinery behind TCanvas: the cairo surface and context, the pango context, and the
// owning wrappers of their handles. Only the render library includes this header.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "uGraphicsUtils.h"

namespace ordalis {

struct TCairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct TCairoDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct TGObjectDeleter {
  void operator()(void* o) const { g_object_unref(o); }
};
struct TFontDescDeleter {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

using TCairoSurfacePtr = std::unique_ptr<cairo_surface_t, TCairoSurfaceDeleter>;
using TCairoPtr = std::unique_ptr<cairo_t, TCairoDeleter>;
using TPangoContextPtr = std::unique_ptr<PangoContext, TGObjectDeleter>;
using TPangoLayoutPtr = std::unique_ptr<PangoLayout, TGObjectDeleter>;
using TFontDescPtr = std::unique_ptr<PangoFontDescription, TFontDescDeleter>;

struct TCanvas::TImpl {
  std::vector<std::uint32_t> store;  // backing store: Width() x rows, rows contiguous
  TCairoSurfacePtr surface;          // over store
  TCairoPtr cr;
  int rows = 0;                      // rows of the work image currently backed
  TPangoContextPtr pango;

  TAlphaColor strokeColor = claBlack;
  double strokeThickness = 1;
  bool strokeDashed = false;

  struct TFontEntry {
    TFontDescPtr desc;
    double lineHeight = -1;
  };
  std::map<std::string, TFontEntry> fonts;  // by family, size and style

  TFontEntry& Font(const TCustomFont& font);
  // A layout of the text in the font: wrapped at `width` pixels when wrap is true (width
  // clamped to >= 0), otherwise one line per paragraph; lines aligned by align.
  TPangoLayoutPtr Layout(const std::string& text, const TCustomFont& font, bool wrap,
                         double width, TTextAlign align);
};

// The pango family list for a requested family name.
std::string ResolveFontFamily(const std::string& family);

inline void SetSourceColor(cairo_t* cr, TAlphaColor c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                        (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
}

}  // namespace ordalis
