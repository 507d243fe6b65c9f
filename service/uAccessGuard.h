// Lock-out of addresses that guess access codes.
//
// Access codes are short numbers, so the front end counts the wrong ones per remote address:
// after kMaxFailures wrong codes within kWindowMs, the address is locked out for kLockMs, and
// its requests are refused without looking at their code. A correct code clears the count.
// Times are process-clock milliseconds (uClock.h), so tests move through the minute at once.
// Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace ordalis {

class TAccessGuard {
 public:
  static constexpr int kMaxFailures = 5;
  static constexpr std::int64_t kWindowMs = 60000;
  static constexpr std::int64_t kLockMs = 60000;
  // Addresses remembered before stale ones are swept out.
  static constexpr std::size_t kSweepAbove = 4096;

  // True while `address` is locked out at `now_ms`.
  bool IsLockedOut(const std::string& address, std::int64_t now_ms);
  // Counts a wrong code; true when this failure starts a lock-out.
  bool Failed(const std::string& address, std::int64_t now_ms);
  void Succeeded(const std::string& address);

 private:
  struct TEntry {
    std::deque<std::int64_t> failures;  // times of the recent wrong codes, oldest first
    std::int64_t locked_until = 0;
  };
  void Sweep(std::int64_t now_ms);

  std::mutex mutex_;                       // guards entries_
  std::map<std::string, TEntry> entries_;  // by remote address
};

}  // namespace ordalis
