// Costs of the JSON conventions and of logging, each beside a reference measured in the
// same run: plain nlohmann for the serializer, a direct open/append/close for the log file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "uClock.h"
#include "uJson.h"
#include "uMainThread.h"
#include "uOrdalisTypes.h"
#include "uUtils.h"

namespace ordalis {
namespace {

// Measures how much the JSON conventions and logging cost, each next to a reference timed in the
// same run. Writing a ticket goes through ToJson against a document built by hand with nlohmann
// and then dumped. Reading goes through ParseJson against a bare parse of the same text. Each
// benchmark builds its input once, outside the timed loop. The log benchmarks share TLogFixture,
// which points the data folder at a temporary folder for the process. In the main-thread
// benchmarks, the calling thread serves while a worker runs the timed loop and then sets a flag.
TSimpleTicketRequest SampleTicket() {
  TSimpleTicketRequest r;
  r.kkm_ofd_id = 123;
  r.pin = "8462";
  r.operation = 2;
  r.date_time = TDateTime::FromParts(2024, 11, 22, 9, 5, 3, 42);
  r.operator_.name = "Cashier";
  for (int i = 0; i < 10; ++i) {
    TSimpleItem item;
    item.type = 1;
    item.commodity.name = "Item " + std::to_string(i);
    item.commodity.section_code = "1";
    item.commodity.quantity = 1.5;
    item.commodity.price = TCurrency::FromRaw(125000);
    // The sum is quantity times price in raw units: 1.5 × 125000 = 187500.
    item.commodity.sum = TCurrency::FromRaw(187500);
    item.commodity.measure_unit_code = "796";
    item.commodity.taxes.push_back(
        TSimpleTax{100, TCurrency::FromUnits(12), TCurrency::FromRaw(2009), true});
    r.items.push_back(item);
  }
  // Ten items at 187500 each make 1875000, so payment and total agree; taken 2000000 minus total
  // 1875000 gives change 125000.
  r.payments.push_back(TSimplePayment{0, TCurrency::FromRaw(1875000)});
  r.amounts.total = TCurrency::FromRaw(1875000);
  r.amounts.taken = TCurrency::FromRaw(2000000);
  r.amounts.change = TCurrency::FromRaw(125000);
  return r;
}

// The same document built by hand with nlohmann, without the conventions.
TJson HandBuilt(const TSimpleTicketRequest& r) {
  // Always writes empty taxes and auxiliary arrays, whatever the modifier holds, so only name and
  // sum come from it.
  auto modifier = [](const TSimpleModifier& m) {
    return TJson{{"name", m.name},
                 {"sum", m.sum.ToDouble()},
                 {"taxes", TJson::array()},
                 {"auxiliary", TJson::array()}};
  };
  TJson items = TJson::array();
  for (const TSimpleItem& it : r.items) {
    const TSimpleCommodity& c = it.commodity;
    TJson taxes = TJson::array();
    for (const TSimpleTax& t : c.taxes) {
      taxes.push_back({{"taxation_type", t.taxation_type},
                       {"percent", t.percent.ToDouble()},
                       {"sum", t.sum.ToDouble()},
                       {"is_in_total_sum", t.is_in_total_sum}});
    }
    // Every commodity field is written, including those the sample leaves at their defaults, so
    // each item carries its full key set.
    items.push_back({{"type", it.type},
                     {"commodity",
                      {{"name", c.name},
                       {"section_code", c.section_code},
                       {"quantity", c.quantity},
                       {"price", c.price.ToDouble()},
                       {"sum", c.sum.ToDouble()},
                       {"taxes", taxes},
                       {"excise_stamp", c.excise_stamp},
                       {"physical_label", c.physical_label},
                       {"product_id", c.product_id},
                       {"barcode", c.barcode},
                       {"measure_unit_code", c.measure_unit_code},
                       {"auxiliary", TJson::array()}}},
                     {"markup", modifier(it.markup)},
                     {"discount", modifier(it.discount)}});
  }
  TJson payments = TJson::array();
  for (const TSimplePayment& p : r.payments)
    payments.push_back({{"type", p.type}, {"sum", p.sum.ToDouble()}});
  // Apart from name, the operator fields are literal constants, not read from r.
  return TJson{{"kkm_ofd_id", r.kkm_ofd_id},
               {"pin", r.pin},
               {"is_printable", r.is_printable},
               {"image_width", r.image_width},
               {"operation", r.operation},
               {"date_time", r.date_time.FormatIso()},
               {"operator",
                {{"id", 0},
                 {"name", r.operator_.name},
                 {"access_pin", ""},
                 {"role", 0},
                 {"owner_id", 0},
                 {"email", ""},
                 {"bindings", TJson::array()},
                 {"custom_data", nullptr}}},
               {"domain", {{"type", r.domain.type}}},
               {"items", items},
               {"payments", payments},
               {"taxes", TJson::array()},
               {"amounts",
                {{"total", r.amounts.total.ToDouble()},
                 {"taken", r.amounts.taken.ToDouble()},
                 {"change", r.amounts.change.ToDouble()},
                 {"markup", modifier(r.amounts.markup)},
                 {"discount", modifier(r.amounts.discount)}}},
               {"customer_iin_or_bin", r.customer_iin_or_bin},
               {"auxiliary", TJson::array()}};
}

void BM_WriteTicket_Ours(benchmark::State& state) {
  const TSimpleTicketRequest r = SampleTicket();
  // ToJson yields the text itself, so both write benchmarks time building the document and
  // producing the string.
  for (auto _ : state) benchmark::DoNotOptimize(ToJson(r));
}
BENCHMARK(BM_WriteTicket_Ours);

void BM_WriteTicket_PlainNlohmann(benchmark::State& state) {
  const TSimpleTicketRequest r = SampleTicket();
  for (auto _ : state) benchmark::DoNotOptimize(HandBuilt(r).dump());
}
BENCHMARK(BM_WriteTicket_PlainNlohmann);

void BM_ReadTicket_Ours(benchmark::State& state) {
  const std::string text = ToJson(SampleTicket());
  for (auto _ : state) benchmark::DoNotOptimize(ParseJson<TSimpleTicketRequest>(text));
}
BENCHMARK(BM_ReadTicket_Ours);

void BM_ReadTicket_ParseOnly(benchmark::State& state) {
  const std::string text = ToJson(SampleTicket());
  // Stops at the generic tree; the gap to BM_ReadTicket_Ours is the conversion into the struct.
  for (auto _ : state) benchmark::DoNotOptimize(TJson::parse(text));
}
BENCHMARK(BM_ReadTicket_ParseOnly);

void BM_MaskSecrets(benchmark::State& state) {
  const std::string text = ToJson(SampleTicket());
  // The text holds the ticket's pin, so the masking actually has something to replace.
  for (auto _ : state) benchmark::DoNotOptimize(MaskSecrets(text));
}
BENCHMARK(BM_MaskSecrets);

// One log entry from a worker thread through the main thread to the file, against the
// same append done directly on one thread.
struct TLogFixture {
  TLogFixture() {
    // The process id in the folder name keeps runs that happen at the same time out of each
    // other's files.
    dir = std::filesystem::temp_directory_path() / ("ordalis-bench-" + std::to_string(getpid()));
    SetDataDir(dir.string());
    TLogSettings s;
    // Screen output is off, so an entry costs only the file write.
    s.screen = llNone;
    ApplyLogSettings(s);
    // Asked for after SetDataDir, so the name resolves inside the temporary folder.
    file = GetLogFileName("Ordalis");
  }
  // Removes the folder together with every log file the run wrote.
  ~TLogFixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string file;
};

void BM_WriteLog_ViaMainThread(benchmark::State& state) {
  TLogFixture fx;
  // Must come before the worker starts, so that the worker's calls are handed to this thread.
  BecomeMainThread();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // The benchmark's iteration runs on the worker; each WriteLog crosses to the serving thread.
    for (auto _ : state) WriteLog(fx.file, "[1732248303042] Request: {\"pin\":\"****\"}", ltInfo);
    stop = true;
    // Stop is set before the wake, so the serving loop sees it at once instead of waiting out its
    // 10 ms.
    WakeMainThread();
  });
  while (!stop) ServeMainThread(std::chrono::milliseconds(10));
  worker.join();
  // Comes after join, so no worker call can still be waiting to be served.
  ResignMainThread();
}
// Wall time, because the measured work is split between the worker and the serving thread.
BENCHMARK(BM_WriteLog_ViaMainThread)->UseRealTime();

// The hand-off alone: an empty call from a worker to the main thread and back.
void BM_MainThreadRoundTrip(benchmark::State& state) {
  BecomeMainThread();
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    // An empty task, so what is timed is only the trip to the main thread and back.
    for (auto _ : state) RunOnMainThread([] {});
    stop = true;
    WakeMainThread();
  });
  while (!stop) ServeMainThread(std::chrono::milliseconds(10));
  worker.join();
  ResignMainThread();
}
BENCHMARK(BM_MainThreadRoundTrip)->UseRealTime();

void BM_WriteLog_DirectAppend(benchmark::State& state) {
  TLogFixture fx;
  // The timestamp is formatted once, before the loop, so the reference times only the file
  // operations.
  const std::string line =
      "[" + Now().FormatLog() + "]: [1732248303042] Request: {\"pin\":\"****\"}\r\n";
  for (auto _ : state) {
    // Opens, appends and closes on every iteration, so each entry pays the full cost of reaching
    // the file.
    int fd = ::open(fx.file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    ::close(fd);
  }
}
// Wall time like BM_WriteLog_ViaMainThread, so the two figures compare directly.
BENCHMARK(BM_WriteLog_DirectAppend)->UseRealTime();

}  // namespace
}  // namespace ordalis

BENCHMARK_MAIN();
