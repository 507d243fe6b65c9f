// The register's operation queue: fiscal operations of one object run one at a time, in
// arrival order. The list and its counter live on the main thread; waiters block on a
// condition variable that every change of the list wakes.
#include "uKKM.h"
#include "uMainThread.h"

namespace ordalis {

void TKKMObject::NotifyQueueChanged() {
  {
    std::lock_guard lock(FQueueMutex);
    ++FQueueChanges;
  }
  FQueueChanged.notify_all();
}

std::uint32_t TKKMObject::GetQueueID() {
  std::uint32_t id = 0;
  RunOnMainThread([&] {
    ResetIdleTime(0);
    id = ++FOperationQueueID;
    FOperationQueue.push_back(id);
    NotifyQueueChanged();
  });
  return id;
}

bool TKKMObject::WaitForQueue(std::uint32_t Value) {
  // The limit is a duration: it is measured on the monotonic clock, so a wall clock that
  // is set or moved while the operation waits neither stretches nor cuts it.
  const auto deadline = std::chrono::steady_clock::now() + FQueueWaitLimit;
  for (;;) {
    std::size_t length = 0;
    std::uint32_t first = Value;
    std::uint64_t seen = 0;
    RunOnMainThread([&] {
      length = FOperationQueue.size();
      if (length > 0) first = FOperationQueue.front();
      std::lock_guard lock(FQueueMutex);
      seen = FQueueChanges;
    });
    // A wait that reached the limit fails even when its turn came in this last look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (length == 0 || first == Value) return true;
    std::unique_lock lock(FQueueMutex);
    FQueueChanged.wait_until(lock, deadline, [&] { return FQueueChanges != seen; });
  }
}

void TKKMObject::ClearQueueID(std::uint32_t Value) {
  RunOnMainThread([&] {
    for (auto it = FOperationQueue.begin(); it != FOperationQueue.end(); ++it) {
      if (*it == Value) {
        FOperationQueue.erase(it);
        break;
      }
    }
    ResetIdleTime(0);
    NotifyQueueChanged();
  });
}

bool TKKMObject::isBusy() const { return GetOperationQueueLength() > 0; }

std::size_t TKKMObject::GetOperationQueueLength() const {
  std::size_t length = 0;
  RunOnMainThread([&] { length = FOperationQueue.size(); });
  return length;
}

}  // namespace ordalis
