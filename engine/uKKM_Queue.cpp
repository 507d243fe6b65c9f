// The register's operation queue: fiscal operations of one object run one at a time, in
// arrival order. The list and its counter are guarded by FQueueMutex; waiters block on a
// condition variable that every change of the list wakes.
#include "uKKM.h"

namespace ordalis {

std::uint32_t TKKMObject::GetQueueID() {
  ResetIdleTime(0);
  std::lock_guard lock(FQueueMutex);
  const std::uint32_t id = ++FOperationQueueID;
  FOperationQueue.push_back(id);
  return id;
}

bool TKKMObject::WaitForQueue(std::uint32_t Value) {
  // The limit is a duration: it is measured on the monotonic clock, so a wall clock that
  // is set or moved while the operation waits neither stretches nor cuts it.
  const auto deadline = std::chrono::steady_clock::now() + FQueueWaitLimit;
  std::unique_lock lock(FQueueMutex);
  for (;;) {
    const bool turn = FOperationQueue.empty() || FOperationQueue.front() == Value;
    // A wait that reached the limit fails even when its turn came in this last look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (turn) return true;
    FQueueChanged.wait_until(lock, deadline);
  }
}

void TKKMObject::ClearQueueID(std::uint32_t Value) {
  {
    std::lock_guard lock(FQueueMutex);
    for (auto it = FOperationQueue.begin(); it != FOperationQueue.end(); ++it) {
      if (*it == Value) {
        FOperationQueue.erase(it);
        break;
      }
    }
  }
  ResetIdleTime(0);
  FQueueChanged.notify_all();
}

bool TKKMObject::isBusy() const { return GetOperationQueueLength() > 0; }

std::size_t TKKMObject::GetOperationQueueLength() const {
  std::lock_guard lock(FQueueMutex);
  return FOperationQueue.size();
}

}  // namespace ordalis
