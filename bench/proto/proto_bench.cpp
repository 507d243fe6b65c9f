// Our codec against libprotobuf on the same 20-item receipt request (taxes, payments and the
// service part), encode and decode, side by side in one run; the ratios are printed at the
// end (ours / libprotobuf CPU time: below 1 means we are faster). The machines are shared
// and noisy: run with --benchmark_repetitions=5 so that medians are compared.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "fixtures.h"
#include "message.pb.h"
#include "proto_message.h"

namespace {

const proto::message::TRequest& Receipt() {
  static const proto::message::TRequest r = proto_fixtures::MakeReceiptRequest(20);
  return r;
}
const std::string& ReceiptBytes() {
  static const std::string b = Receipt().SaveToBytes();
  return b;
}
const ref::message::TRequest& RefReceipt() {
  static const ref::message::TRequest r = [] {
    ref::message::TRequest m;
    if (!m.ParseFromString(ReceiptBytes())) std::abort();
    return m;
  }();
  return r;
}

void Encode_Ours(benchmark::State& state) {
  const auto& r = Receipt();
  for (auto _ : state) {
    std::string bytes = r.SaveToBytes();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ReceiptBytes().size()));
}

void Encode_Libprotobuf(benchmark::State& state) {
  const auto& r = RefReceipt();
  for (auto _ : state) {
    std::string bytes = r.SerializeAsString();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(ReceiptBytes().size()));
}

void Decode_Ours(benchmark::State& state) {
  const std::string& bytes = ReceiptBytes();
  for (auto _ : state) {
    proto::message::TRequest r;
    r.LoadFromBytes(bytes);
    benchmark::DoNotOptimize(&r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

void Decode_Libprotobuf(benchmark::State& state) {
  const std::string& bytes = ReceiptBytes();
  for (auto _ : state) {
    ref::message::TRequest r;
    if (!r.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(&r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

BENCHMARK(Encode_Ours);
BENCHMARK(Encode_Libprotobuf);
BENCHMARK(Decode_Ours);
BENCHMARK(Decode_Libprotobuf);

// Console output as usual, and the time per iteration of each benchmark kept for the ratios.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median of each benchmark counts.
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      times[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nreceipt request: %zu bytes\n", ReceiptBytes().size());
  for (const char* op : {"Encode", "Decode"}) {
    auto ours = reporter.times.find(std::string(op) + "_Ours");
    auto ref = reporter.times.find(std::string(op) + "_Libprotobuf");
    if (ours != reporter.times.end() && ref != reporter.times.end() && ref->second > 0) {
      std::printf("%s: ours / libprotobuf = %.2f\n", op, ours->second / ref->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
