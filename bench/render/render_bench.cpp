// The cost of a receipt picture: layout and drawing against PNG encoding, measured side by
// side in one run. Counters (microseconds of this thread's CPU time per receipt, which the
// other load of a shared machine disturbs far less than wall time): draw, png, total, and
// draw/png.
// BM_CairoPngWriter encodes the same bitmap with cairo's own PNG writer, for reference.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cairo.h>

#include "render_samples.h"
#include "uGraphics_Ticket.h"

namespace {

using namespace ordalis;
double ThreadCpuMicros() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

proto::message::TRequest Receipt20() {
  proto::message::TRequest r = test::SampleTicket();
  r.ticket.items.clear();
  test::AddCommodities(r.ticket, 20);
  return r;
}

void BM_Receipt20ToPng(benchmark::State& state) {
  const proto::message::TRequest request = Receipt20();
  const auto reg = test::SampleRegInfo();
  const auto vat = test::SampleVat();
  const auto ads = test::SampleAds();
  const auto ofd = test::SampleOfd();
  double draw = 0, png = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    double t0 = ThreadCpuMicros();
    TBitmap image;
    DrawTicketImage(image, request, false, 0, reg, vat, ads, ofd);
    double t1 = ThreadCpuMicros();
    std::string data = EncodePng(image);
    double t2 = ThreadCpuMicros();
    benchmark::DoNotOptimize(data);
    draw += t1 - t0;
    png += t2 - t1;
    bytes = data.size();
    state.counters["height"] = image.Height();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["draw_us"] = draw / n;
  state.counters["png_us"] = png / n;
  state.counters["total_us"] = (draw + png) / n;
  state.counters["draw/png"] = png > 0 ? draw / png : 0;
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Receipt20ToPng)->Unit(benchmark::kMillisecond);

cairo_status_t Discard(void* closure, const unsigned char*, unsigned int length) {
  *static_cast<std::size_t*>(closure) += length;
  return CAIRO_STATUS_SUCCESS;
}

void BM_CairoPngWriter(benchmark::State& state) {
  TBitmap image;
  DrawTicketImage(image, Receipt20(), false, 0, test::SampleRegInfo(), test::SampleVat(),
                  test::SampleAds(), test::SampleOfd());
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(image.ScanLine(0)), CAIRO_FORMAT_ARGB32, image.Width(),
      image.Height(), image.Width() * 4);
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    cairo_surface_write_to_png_stream(s, Discard, &bytes);
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
  cairo_surface_destroy(s);
}
BENCHMARK(BM_CairoPngWriter)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
