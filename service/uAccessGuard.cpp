/*
 * Keeps failure times and lock-out ends per address in one mutex-guarded map. Failed records a
 * wrong code and may start a lock-out, IsLockedOut only reads, and Succeeded forgets the address.
 */
#include "uAccessGuard.h"

namespace ordalis {

bool TAccessGuard::IsLockedOut(const std::string& address, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(address);
  return it != entries_.end() && now_ms < it->second.locked_until;
}

bool TAccessGuard::Failed(const std::string& address, std::int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (entries_.size() > kSweepAbove) Sweep(now_ms);
  TEntry& e = entries_[address];
  while (!e.failures.empty() && now_ms - e.failures.front() >= kWindowMs) e.failures.pop_front();
  e.failures.push_back(now_ms);
  if (static_cast<int>(e.failures.size()) < kMaxFailures) return false;
  e.failures.clear();
  e.locked_until = now_ms + kLockMs;
  return true;
}

void TAccessGuard::Succeeded(const std::string& address) {
  std::lock_guard lock(mutex_);
  entries_.erase(address);
}

void TAccessGuard::Sweep(std::int64_t now_ms) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const TEntry& e = it->second;
    const bool stale =
        now_ms >= e.locked_until && (e.failures.empty() || now_ms - e.failures.back() >= kWindowMs);
    it = stale ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace ordalis
