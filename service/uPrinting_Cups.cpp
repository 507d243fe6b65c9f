// The system printing layer on the CUPS client API. A job is a one-page PDF of the printer's
// default media size, drawn by cairo, with the picture at the target rectangle.
#include <cairo-pdf.h>
#include <cairo.h>
#include <cups/cups.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include "uPrinting.h"

namespace ordalis {

namespace {

// CUPS gives media sizes in hundredths of a millimetre; cairo's PDF surface uses points.
constexpr double kPointsPerInch = 72.0;
constexpr double kHundredthMmPerInch = 2540.0;
// When a printer names no resolution; it only decides how the target rectangle is rounded.
constexpr int kDefaultDpi = 300;

// These deleters let unique_ptr release CUPS and cairo objects on every early throw.
struct TDestDeleter {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
struct TDestInfoDeleter {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
struct THttpDeleter {
  void operator()(http_t* http) const { httpClose(http); }
};
struct TSurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct TContextDeleter {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

// It reads CUPS's last error, so it must be called right after the failing CUPS call.
std::string CupsError(const std::string& what) { return what + ": " + cupsLastErrorString(); }

// A queue of the scheduler the client is set up for (CUPS_SERVER, client.conf) names itself
// as ipp://localhost/printers/<name>. Such a queue is reached through that scheduler, which
// may listen on a local socket only; cupsConnectDest would go to localhost:631 instead.
bool IsSchedulerQueue(const cups_dest_t& dest) {
  const char* uri = cupsGetOption("printer-uri-supported", dest.num_options, dest.options);
  if (uri == nullptr) return false;
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK)
    return false;
  // Compares the URI's host to localhost without regard to case.
  return strcasecmp(host, "localhost") == 0;
}

// For a scheduler queue, it connects to cupsServer() on ippPort() with blocking on (the argument
// 1); otherwise it connects straight to the destination, both within timeout_ms.
http_t* ConnectToQueue(cups_dest_t* dest, int timeout_ms) {
  if (IsSchedulerQueue(*dest))
    return httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                        timeout_ms, nullptr);
  return cupsConnectDest(dest, CUPS_DEST_FLAGS_NONE, timeout_ms, nullptr, nullptr, 0, nullptr,
                         nullptr);
}

// One printer with its connection and capabilities, for one call.
struct TCupsPrinter {
  explicit TCupsPrinter(const std::string& name) {
    // Order: destination, connection, details, then media. A throw at any step releases what
    // earlier steps acquired, because the members were already constructed.
    dest.reset(cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.c_str(), nullptr));
    if (!dest) throw ESystemPrinterError(CupsError("no printer \"" + name + "\""));
    http.reset(ConnectToQueue(dest.get(), 30000));
    if (!http) throw ESystemPrinterError(CupsError("cannot reach printer \"" + name + "\""));
    info.reset(cupsCopyDestInfo(http.get(), dest.get()));
    if (!info) throw ESystemPrinterError(CupsError("no details of printer \"" + name + "\""));
    cups_size_t size{};
    if (!cupsGetDestMediaDefault(http.get(), dest.get(), info.get(), 0, &size) || size.width <= 0 ||
        size.length <= 0)
      throw ESystemPrinterError(CupsError("no page size of printer \"" + name + "\""));
    // Example: A4 width 21000 gives 21000 / 2540 = 8.27 in.
    page_width_in = size.width / kHundredthMmPerInch;
    page_length_in = size.length / kHundredthMmPerInch;
    if (ipp_attribute_t* attr =
            cupsFindDestDefault(http.get(), dest.get(), info.get(), "printer-resolution")) {
      int y = 0;
      ipp_res_t units = IPP_RES_PER_INCH;
      const int x = ippGetResolution(attr, 0, &y, &units);
      // Dots per centimetre are converted and rounded. For example, 118 dpcm gives 118 * 2.54 +
      // 0.5 = 300.22, truncated to 300.
      if (x > 0) dpi = units == IPP_RES_PER_CM ? static_cast<int>(x * 2.54 + 0.5) : x;
    }
  }

  std::unique_ptr<cups_dest_t, TDestDeleter> dest;
  std::unique_ptr<http_t, THttpDeleter> http;
  std::unique_ptr<cups_dinfo_t, TDestInfoDeleter> info;
  double page_width_in = 0;
  double page_length_in = 0;
  int dpi = kDefaultDpi;
};

cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  // Every chunk cairo writes is appended to the string, and the callback never reports a failure.
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The one-page PDF of a page_width x page_length inch page: the picture drawn into target,
// given in dots of a printer of `dpi`.
std::string RenderPage(const TBitmap& image, const TRect& target, double page_width_in,
                       double page_length_in, int dpi) {
  std::string pdf;
  {
    std::unique_ptr<cairo_surface_t, TSurfaceDeleter> page(cairo_pdf_surface_create_for_stream(
        AppendToString, &pdf, page_width_in * kPointsPerInch, page_length_in * kPointsPerInch));
    std::unique_ptr<cairo_surface_t, TSurfaceDeleter> picture(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, image.Width(), image.Height()));
    if (cairo_surface_status(picture.get()) != CAIRO_STATUS_SUCCESS)
      throw ESystemPrinterError("cannot hold the picture");
    // cairo requires a flush before its pixels are written directly and mark_dirty afterwards.
    cairo_surface_flush(picture.get());
    unsigned char* pixels = cairo_image_surface_get_data(picture.get());
    const int stride = cairo_image_surface_get_stride(picture.get());
    // Rows are copied one at a time because cairo's stride may exceed width * 4.
    for (int y = 0; y < image.Height(); ++y)
      std::copy_n(image.ScanLine(y), image.Width(),
                  reinterpret_cast<std::uint32_t*>(pixels + y * stride));
    cairo_surface_mark_dirty(picture.get());

    std::unique_ptr<cairo_t, TContextDeleter> cr(cairo_create(page.get()));
    const double points_per_dot = kPointsPerInch / dpi;
    // The first scale maps dots to points (at 300 dpi one dot is 0.24 pt). The translate moves to
    // the target corner in dots, and the last scale fits the picture to the target; 576 px into
    // 800 dots scales by 1.389.
    cairo_scale(cr.get(), points_per_dot, points_per_dot);
    cairo_translate(cr.get(), target.Left, target.Top);
    cairo_scale(cr.get(), static_cast<double>(target.Width()) / image.Width(),
                static_cast<double>(target.Height()) / image.Height());
    cairo_set_source_surface(cr.get(), picture.get(), 0, 0);
    // Nearest-neighbour sampling keeps the dots hard-edged instead of blurring them when the
    // picture is stretched.
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
    cairo_paint(cr.get());
    cairo_show_page(cr.get());
    // cairo errors persist on the context, so one check after drawing covers every call above.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
      throw ESystemPrinterError(std::string("cannot draw the page: ") +
                                cairo_status_to_string(cairo_status(cr.get())));
    cairo_surface_finish(page.get());
  }
  return pdf;
}

class TCupsPrinting : public ISystemPrinting {
 public:
  std::vector<std::string> Printers() override {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
      if (!dests[i].instance) names.emplace_back(dests[i].name);
    cupsFreeDests(count, dests);
    return names;
  }

  std::string DefaultPrinter() override {
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    // With a null name, cupsGetDest returns the default destination among those fetched.
    const cups_dest_t* chosen = cupsGetDest(nullptr, nullptr, count, dests);
    std::string name = chosen ? chosen->name : "";
    cupsFreeDests(count, dests);
    return name;
  }

  int PageWidthDots(const std::string& Printer) override {
    const TCupsPrinter printer(Printer);
    // Truncated; for example, 8.27 in at 300 dpi gives 2480 dots.
    return static_cast<int>(printer.page_width_in * printer.dpi);
  }

  void PrintImage(const std::string& Printer, const TBitmap& Image, const TRect& Target) override {
    // The layer is also callable directly through SystemPrinting(), so it repeats the empty check
    // before dividing by the picture size while drawing.
    if (Image.Empty()) throw ESystemPrinterError("the picture is empty");
    const TCupsPrinter printer(Printer);
    const std::string pdf =
        RenderPage(Image, Target, printer.page_width_in, printer.page_length_in, printer.dpi);
    int job = 0;
    if (cupsCreateDestJob(printer.http.get(), printer.dest.get(), printer.info.get(), &job,
                          "Ordalis", 0, nullptr) != IPP_STATUS_OK)
      throw ESystemPrinterError(CupsError("cannot start a job on \"" + Printer + "\""));
    if (cupsStartDestDocument(printer.http.get(), printer.dest.get(), printer.info.get(), job,
                              "Ordalis", CUPS_FORMAT_PDF, 0, nullptr, 1) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(printer.http.get(), pdf.data(), pdf.size()) != HTTP_STATUS_CONTINUE ||
        cupsFinishDestDocument(printer.http.get(), printer.dest.get(), printer.info.get()) !=
            IPP_STATUS_OK) {
      // The message is built before the cancel, because the cancel can replace CUPS's last error.
      const std::string error = CupsError("the job on \"" + Printer + "\" failed");
      cupsCancelDestJob(printer.http.get(), printer.dest.get(), job);
      throw ESystemPrinterError(error);
    }
  }
};

}  // namespace

std::shared_ptr<ISystemPrinting> MakeCupsPrinting() { return std::make_shared<TCupsPrinting>(); }

}  // namespace ordalis
