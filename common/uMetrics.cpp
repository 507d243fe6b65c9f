/*
 * Keeps process-wide request, OFD-exchange and database-error figures in one lazily created
 * registry, and renders them as Prometheus text together with figures the caller reads at scrape
 * time. The Metrics* functions and TOfdExchangeMeter::Done each take the registry mutex for a
 * single update. MetricsText takes the mutex once while it writes the in-memory families, then
 * appends the passed figures without it. Each latency goes into one THistogram bucket, and the
 * per-bucket counts are made cumulative only when written.
 */
#include "uMetrics.h"

#include <array>
#include <charconv>
#include <map>
#include <mutex>

namespace ordalis {

namespace {

// Upper bounds of the latency buckets, in seconds. A request waits at most 20 s for a busy
// register; an exchange has connect and read limits of some seconds each.
constexpr std::array kRequestBuckets = {0.005, 0.01, 0.025, 0.05, 0.1,  0.25, 0.5,
                                        1.0,   2.5,  5.0,   10.0, 20.0, 30.0};
constexpr std::array kOfdBuckets = {0.01, 0.025, 0.05, 0.1,  0.25, 0.5,
                                    1.0,  2.5,   5.0,  10.0, 20.0, 30.0};

// The bucket bounds are passed to each Observe call, not stored, so callers must always pass the
// same array, kRequestBuckets or kOfdBuckets, whose size matches N.
template <std::size_t N>
struct THistogram {
  std::array<std::uint64_t, N> counts{};  // per bucket, not cumulative
  std::uint64_t count = 0;
  double sum = 0;

  // Counts the sample in the first bucket whose bound is at least `seconds`: 0.03 s with
  // kRequestBuckets lands at index 3 (bound 0.05). A sample above the last bound, such as 45 s,
  // lands in no bucket and shows only in count, which WriteHistogram writes as the +Inf bucket.
  void Observe(const std::array<double, N>& bounds, double seconds) {
    for (std::size_t i = 0; i < N; ++i) {
      if (seconds <= bounds[i]) {
        ++counts[i];
        break;
      }
    }
    ++count;
    sum += seconds;
  }
};

struct TOperationFigures {
  // operator[] in MetricsObserveRequest creates a code's entry at zero on first sight, so only
  // codes actually seen are listed.
  std::map<int, std::uint64_t> codes;  // requests by result code
  THistogram<kRequestBuckets.size()> latency;
};

struct TRegistry {
  std::mutex mutex;  // guards everything below
  std::map<std::string, TOperationFigures, std::less<>> operations;
  // Indexed by the TOfdOutcome value; value-initialised, so every outcome starts at zero.
  std::array<THistogram<kOfdBuckets.size()>, kOfdOutcomeCount> ofd{};
  std::uint64_t db_errors = 0;
};

// Function-local static: built on first use, with thread-safe initialisation.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

// A sample value as the format reads it: shortest round-trip form, "+Inf" for infinity.
std::string Number(double value) {
  char buffer[32];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  // On a to_chars error the sample is written as NaN.
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

// A label value with backslash, double quote and line feed escaped.
std::string Label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // Example: the text a"b\c is written as a\"b\\c.
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Writes the HELP and TYPE lines that precede a metric family's samples.
void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels` is empty or `name="value",` pairs ending in a comma.
template <std::size_t N>
void WriteHistogram(std::string& out, const char* name, const std::string& labels,
                    const std::array<double, N>& bounds, const THistogram<N>& h) {
  // Turns per-bucket counts into the cumulative le series: counts {2,0,1,...} give le="0.005" 2,
  // le="0.01" 2, le="0.025" 3.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < N; ++i) {
    cumulative += h.counts[i];
    out += std::string(name) + "_bucket{" + labels + "le=\"" + Number(bounds[i]) + "\"} " +
           std::to_string(cumulative) + '\n';
  }
  out += std::string(name) + "_bucket{" + labels + "le=\"+Inf\"} " + std::to_string(h.count) + '\n';
  // Drops the trailing comma so _sum and _count carry the same labels without le: operation="x",
  // becomes {operation="x"}, and empty labels give no braces at all.
  std::string plain = labels;
  if (!plain.empty()) plain.pop_back();
  const std::string braces = plain.empty() ? "" : "{" + plain + "}";
  out += std::string(name) + "_sum" + braces + ' ' + Number(h.sum) + '\n';
  out += std::string(name) + "_count" + braces + ' ' + std::to_string(h.count) + '\n';
}

}  // namespace

// A value outside the enum falls through the switch to "offline".
const char* OfdOutcomeName(TOfdOutcome outcome) {
  switch (outcome) {
    case TOfdOutcome::Accepted:
      return "accepted";
    case TOfdOutcome::Refused:
      return "refused";
    case TOfdOutcome::Offline:
      return "offline";
    case TOfdOutcome::Timeout:
      return "timeout";
    case TOfdOutcome::InvalidAnswer:
      return "invalid_answer";
  }
  return "offline";
}

// This mapping never yields Offline or Timeout.
TOfdOutcome OfdOutcomeOf(const TResultRecord& result) {
  if (result.ResultCode == rcOk) return TOfdOutcome::Accepted;
  if (result.ResultCode == rcProtobufDeserializationError) return TOfdOutcome::InvalidAnswer;
  return TOfdOutcome::Refused;
}

void MetricsObserveRequest(std::string_view operation, int code, double seconds) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  // The transparent comparator lets find take the string_view directly; a std::string key is built
  // only the first time an operation appears.
  auto figures = r.operations.find(operation);
  if (figures == r.operations.end())
    figures = r.operations.emplace(std::string(operation), TOperationFigures{}).first;
  ++figures->second.codes[code];
  figures->second.latency.Observe(kRequestBuckets, seconds);
}

void MetricsObserveOfdExchange(TOfdOutcome outcome, double seconds) {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  // outcome must be below kOfdOutcomeCount, since it indexes the array unchecked.
  r.ofd[static_cast<std::size_t>(outcome)].Observe(kOfdBuckets, seconds);
}

void MetricsCountDBError() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  ++r.db_errors;
}

void TOfdExchangeMeter::Done(TOfdOutcome outcome) {
  // Only the first Done of a meter is recorded; later calls do nothing, whatever their outcome.
  if (done_) return;
  done_ = true;
  MetricsObserveOfdExchange(
      outcome, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}

// The registry lock spans only the in-memory families; std::map iteration writes operations and
// codes in sorted order.
std::string MetricsText(const TScrapeFigures& figures) {
  std::string out;
  {
    TRegistry& r = Registry();
    std::lock_guard lock(r.mutex);
    Family(out, "ordalis_http_requests_total", "counter",
           "API requests by operation and result code of the answer.");
    // Inside these loops `figures` is the operation's entry and shadows the parameter.
    for (const auto& [operation, figures] : r.operations) {
      for (const auto& [code, count] : figures.codes) {
        out += "ordalis_http_requests_total{operation=\"" + Label(operation) + "\",code=\"" +
               std::to_string(code) + "\"} " + std::to_string(count) + '\n';
      }
    }
    Family(out, "ordalis_http_request_duration_seconds", "histogram",
           "Time from the arrival of an API request to its answer, by operation.");
    for (const auto& [operation, figures] : r.operations)
      WriteHistogram(out, "ordalis_http_request_duration_seconds",
                     "operation=\"" + Label(operation) + "\",", kRequestBuckets, figures.latency);

    Family(out, "ordalis_ofd_exchanges_total", "counter",
           "Exchanges with the OFD by outcome (accepted, refused, offline, timeout, "
           "invalid_answer).");
    for (int i = 0; i < kOfdOutcomeCount; ++i) {
      // The counter is each outcome histogram's count, so all five outcomes are listed, even at
      // zero.
      out += std::string("ordalis_ofd_exchanges_total{outcome=\"") +
             OfdOutcomeName(static_cast<TOfdOutcome>(i)) + "\"} " + std::to_string(r.ofd[i].count) +
             '\n';
    }
    Family(out, "ordalis_ofd_exchange_duration_seconds", "histogram",
           "Duration of one exchange with the OFD, from connecting to the last byte read.");
    for (int i = 0; i < kOfdOutcomeCount; ++i) {
      WriteHistogram(
          out, "ordalis_ofd_exchange_duration_seconds",
          std::string("outcome=\"") + OfdOutcomeName(static_cast<TOfdOutcome>(i)) + "\",",
          kOfdBuckets, r.ofd[i]);
    }

    Family(out, "ordalis_database_errors_total", "counter", "Errors raised by the database layer.");
    out += "ordalis_database_errors_total " + std::to_string(r.db_errors) + '\n';
  }

  // Written after the lock is released, from the caller's figures alone.
  Family(out, "ordalis_metrics_database_up", "gauge",
         "1 when the figures read from the database at this scrape could be read.");
  out += std::string("ordalis_metrics_database_up ") + (figures.database_ok ? "1" : "0") + '\n';
  // When the database could not be read, only the up gauge at 0 is written; the register and queue
  // families are left out rather than written as zeros.
  if (figures.database_ok) {
    Family(out, "ordalis_registers", "gauge", "Stored cash registers by state.");
    out += "ordalis_registers{state=\"online\"} " + std::to_string(figures.registers_online) + '\n';
    out +=
        "ordalis_registers{state=\"offline\"} " + std::to_string(figures.registers_offline) + '\n';
    Family(out, "ordalis_offline_queue_documents", "gauge",
           "Documents waiting in a register's offline queue (registers with a queue only).");
    for (const TOfflineQueueFigure& q : figures.offline_queues) {
      out += "ordalis_offline_queue_documents{ofd_id=\"" + std::to_string(q.ofd_id) + "\"} " +
             std::to_string(q.documents) + '\n';
    }
    Family(out, "ordalis_offline_queue_oldest_age_seconds", "gauge",
           "Age of the oldest document of a register's offline queue; new fiscal documents are "
           "refused from 259200 s (72 hours) on.");
    for (const TOfflineQueueFigure& q : figures.offline_queues) {
      out += "ordalis_offline_queue_oldest_age_seconds{ofd_id=\"" + std::to_string(q.ofd_id) +
             "\"} " + Number(q.oldest_age_seconds) + '\n';
    }
  }

  Family(out, "ordalis_build_info", "gauge", "The running build; the value is always 1.");
  out += "ordalis_build_info{version=\"" + Label(figures.version_name) + "\",version_code=\"" +
         std::to_string(figures.version_code) + "\",protocol=\"" + Label(figures.protocol_version) +
         "\"} 1\n";
  return out;
}

void MetricsReset() {
  TRegistry& r = Registry();
  std::lock_guard lock(r.mutex);
  // Assigning {} to ofd zeroes all five histograms.
  r.operations.clear();
  r.ofd = {};
  r.db_errors = 0;
}

}  // namespace ordalis
