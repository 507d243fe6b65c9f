// Process-wide figures for the people who run the service, written in the Prometheus text
// exposition format (version 0.0.4) by the /metrics page.
//
// Every layer feeds the one registry with a call: the HTTP front end counts requests by
// operation and result code and times them, the register's exchange times each exchange
// with the OFD by its outcome, storage counts its errors. Figures that are read from the
// database (registers online and offline, offline queues) are not kept here: the page
// queries them when it is scraped and hands them to MetricsText.
//
// All functions are thread-safe. A call costs one short lock; nothing is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "uResultCodes.h"

namespace ordalis {

// How one exchange with the OFD ended.
enum class TOfdOutcome : std::uint8_t {
  Accepted,       // the OFD answered with result 0
  Refused,        // the OFD answered with an error result (token, blocked register, ...)
  Offline,        // the OFD could not be reached or the connection broke
  Timeout,        // a connect or a read ran out of time
  InvalidAnswer,  // the answer could not be read
};
inline constexpr int kOfdOutcomeCount = 5;
// "accepted", "refused", "offline", "timeout", "invalid_answer".
const char* OfdOutcomeName(TOfdOutcome outcome);
// The outcome of an exchange that returned: 0 accepted, an unreadable answer invalid, any
// other result refused.
TOfdOutcome OfdOutcomeOf(const TResultRecord& result);

// `operation` is a handler name of the table or "unknown"; `code` the envelope's result code.
void MetricsObserveRequest(std::string_view operation, int code, double seconds);
void MetricsObserveOfdExchange(TOfdOutcome outcome, double seconds);
void MetricsCountDBError();

// Times one exchange with the OFD from its construction; Done records it (once).
class TOfdExchangeMeter {
 public:
  TOfdExchangeMeter() : start_(std::chrono::steady_clock::now()) {}
  void Done(TOfdOutcome outcome);
  void Done(const TResultRecord& result) { Done(OfdOutcomeOf(result)); }

 private:
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// What the page reads at scrape time.
struct TOfflineQueueFigure {
  std::uint32_t ofd_id = 0;
  std::int64_t documents = 0;
  double oldest_age_seconds = 0;  // now minus the request date of the oldest queued row
};
struct TScrapeFigures {
  std::int64_t registers_online = 0;
  std::int64_t registers_offline = 0;
  std::vector<TOfflineQueueFigure> offline_queues;  // registers with a non-empty queue only
  bool database_ok = true;                          // false when the figures could not be read
  std::string version_name;
  std::int64_t version_code = 0;
  std::string protocol_version;
};

// The whole page: the registry's families followed by the scrape-time figures.
std::string MetricsText(const TScrapeFigures& figures);

// Forgets every observation (tests).
void MetricsReset();

}  // namespace ordalis
