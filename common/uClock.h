// The one clock of the service. Every "now" of the processor, the registers, the journal
// and the logs comes from here, so tests can set and move time.
#pragma once

#include <atomic>
#include <cstdint>

#include "uValues.h"

namespace ordalis {

// Abstract so it can be replaced in tests.
class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC.
  virtual std::int64_t NowUnixMs() = 0;
};

// The system clock.
class TSystemClock : public IClock {
 public:
  std::int64_t NowUnixMs() override;
};

// A clock that tests set and move; thread-safe.
class TManualClock : public IClock {
 public:
  explicit TManualClock(std::int64_t unix_ms = 0) : now_(unix_ms) {}
  std::int64_t NowUnixMs() override { return now_.load(); }
  void Set(std::int64_t unix_ms) { now_.store(unix_ms); }
  void Advance(std::int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<std::int64_t> now_;
};

// The process-wide clock. SetClock(nullptr) restores the system clock. The clock passed in
// must outlive its use.
IClock& Clock();
void SetClock(IClock* clock);

// Current local date-time and current milliseconds since 1970 from the process clock.
TDateTime Now();
std::int64_t NowUnixMs();

}  // namespace ordalis
