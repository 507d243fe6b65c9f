/*
 * Holds the process clock as an atomic pointer that starts at the system clock. Every "now" reads
 * through it, and SetClock swaps it.
 */
#include "uClock.h"

#include <chrono>

namespace ordalis {

namespace {
TSystemClock g_system_clock;
std::atomic<IClock*> g_clock{&g_system_clock};
}  // namespace

std::int64_t TSystemClock::NowUnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

IClock& Clock() { return *g_clock.load(); }

// Null maps back to the system clock, so the pointer is never null.
void SetClock(IClock* clock) { g_clock.store(clock ? clock : &g_system_clock); }

TDateTime Now() { return TDateTime::FromUnixMs(Clock().NowUnixMs()); }

std::int64_t NowUnixMs() { return Clock().NowUnixMs(); }

}  // namespace ordalis
