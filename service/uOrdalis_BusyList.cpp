// The busy list: the registers that this instance or a peer is working on. Every read and
// change takes FBusyMutex, which also guards the generation counter and the threads waiting
// in TakeKKM; a check and the insertion that follows it are one step under it. A removal
// wakes only the threads waiting for that register; a sweep of silent peers wakes them all.
//
// A peer's entry lives as long as the peer keeps announcing it: the holder repeats status 1
// every kPeerAnnounceInterval while it works, and an entry not heard of for kPeerEntryExpiry
// is dropped, so that a lost release or a forged announcement blocks a register for seconds,
// not until every instance restarts.
#include <algorithm>

#include "uClock.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

bool SameRegister(const TKKMBusyRecord& r, std::uint32_t ofd_id) { return r.ofd_id == ofd_id; }

}  // namespace

bool TOrdalisProcessor::isKKMInBusyList(std::uint32_t ofd_id) {
  std::lock_guard lock(FBusyMutex);
  return std::any_of(FKKMBusyList.begin(), FKKMBusyList.end(),
                     [&](const TKKMBusyRecord& r) { return SameRegister(r, ofd_id); });
}

void TOrdalisProcessor::FKKMList_Add(std::uint32_t ofd_id, const std::string& handler_guid,
                                     const std::string& handler_address) {
  if (ofd_id == 0) return;
  bool own = false;
  {
    std::lock_guard lock(FBusyMutex);
    const std::int64_t now = Now().Ms();
    auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                           [&](const TKKMBusyRecord& r) { return SameRegister(r, ofd_id); });
    if (it != FKKMBusyList.end()) {
      if (it->handler_guid == handler_guid) it->heard_ms = now;  // the holder is still at it
      return;
    }
    FKKMBusyList.push_back(TKKMBusyRecord{ofd_id, handler_guid, handler_address, now});
    own = handler_guid == InstanceGUID();
  }
  if (own) DoNotifyAboutKKMStatus(ofd_id, 1);
}

void TOrdalisProcessor::FKKMList_Delete(std::uint32_t ofd_id) {
  RemoveBusyEntries(ofd_id, nullptr);
}

void TOrdalisProcessor::FKKMList_Delete(std::uint32_t ofd_id, const std::string& handler_guid) {
  RemoveBusyEntries(ofd_id, &handler_guid);
}

void TOrdalisProcessor::RemoveBusyEntries(std::uint32_t ofd_id, const std::string* holder) {
  bool own = false, removed = false;
  {
    std::lock_guard lock(FBusyMutex);
    if (FKKMBusyList.empty()) return;
    auto keep =
        std::remove_if(FKKMBusyList.begin(), FKKMBusyList.end(), [&](const TKKMBusyRecord& r) {
          if (!SameRegister(r, ofd_id) || (holder != nullptr && r.handler_guid != *holder))
            return false;
          if (r.handler_guid == InstanceGUID()) own = true;
          return true;
        });
    removed = keep != FKKMBusyList.end();
    FKKMBusyList.erase(keep, FKKMBusyList.end());
    if (removed) {
      ++FBusyGeneration;
      WakeKKMWaitersLocked(ofd_id);
    }
  }
  if (own) DoNotifyAboutKKMStatus(ofd_id, 0);
}

std::vector<std::uint32_t> TOrdalisProcessor::CheckBusyList() {
  std::vector<std::uint32_t> own;
  std::lock_guard lock(FBusyMutex);
  for (const TKKMBusyRecord& r : FKKMBusyList) {
    if (r.handler_guid == InstanceGUID()) own.push_back(r.ofd_id);
  }
  return own;
}

std::vector<TKKMBusyRecord> TOrdalisProcessor::BusyListSnapshot() {
  std::lock_guard lock(FBusyMutex);
  return FKKMBusyList;
}

void TOrdalisProcessor::ClearBusyList() {
  std::lock_guard lock(FBusyMutex);
  FKKMBusyList.clear();
  ++FBusyGeneration;
  WakeKKMWaitersLocked(0);
}

void TOrdalisProcessor::WakeKKMWaitersLocked(std::uint32_t ofd_id) {
  if (ofd_id != 0) {
    const auto it = FKKMWaiters.find(ofd_id);
    if (it != FKKMWaiters.end()) it->second.released.notify_all();
    return;
  }
  for (auto& [id, waiters] : FKKMWaiters) waiters.released.notify_all();
}

bool TOrdalisProcessor::DropSilentPeersLocked() {
  const std::int64_t now = Now().Ms();
  auto keep =
      std::remove_if(FKKMBusyList.begin(), FKKMBusyList.end(), [&](const TKKMBusyRecord& r) {
        return r.handler_guid != InstanceGUID() && now - r.heard_ms >= kPeerEntryExpiryMs;
      });
  const bool dropped = keep != FKKMBusyList.end();
  FKKMBusyList.erase(keep, FKKMBusyList.end());
  if (dropped) {
    ++FBusyGeneration;
    WakeKKMWaitersLocked(0);
  }
  return dropped;
}

bool TOrdalisProcessor::DropSilentPeers() {
  std::lock_guard lock(FBusyMutex);
  return DropSilentPeersLocked();
}

bool TOrdalisProcessor::IsKKMWanted(std::uint32_t ofd_id) {
  std::lock_guard lock(FBusyMutex);
  const auto it = FKKMWaiters.find(ofd_id);
  return it != FKKMWaiters.end() && it->second.count > 0;
}

bool TOrdalisProcessor::TakeKKM(std::uint32_t ofd_id, std::chrono::milliseconds timeout) {
  if (ofd_id == 0) return true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  {
    std::unique_lock lock(FBusyMutex);
    // While this thread waits, the holder's offline upload knows that someone wants the
    // register and gives it up after the row it is sending (FBusyMutex held throughout).
    // The entry lives while a thread waits in it (its condition variable with it).
    struct TWaiting {
      std::map<std::uint32_t, TKKMWaiters>& waiters;
      std::uint32_t id;
      TKKMWaiters* mine = nullptr;
      TKKMWaiters& Start() {
        if (mine == nullptr) {
          mine = &waiters[id];
          ++mine->count;
        }
        return *mine;
      }
      ~TWaiting() {
        if (mine != nullptr && --mine->count <= 0) waiters.erase(id);
      }
    } waiting{FKKMWaiters, ofd_id};
    for (;;) {
      DropSilentPeersLocked();
      auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                             [&](const TKKMBusyRecord& r) { return SameRegister(r, ofd_id); });
      if (it == FKKMBusyList.end()) {
        FKKMBusyList.push_back(TKKMBusyRecord{ofd_id, InstanceGUID(), LocalAddress(), 0});
        break;
      }
      TKKMWaiters& mine = waiting.Start();
      auto until = deadline;
      if (it->handler_guid != InstanceGUID()) {
        // A peer's entry in the way expires unless the peer announces it again.
        const std::int64_t silent_for =
            std::max<std::int64_t>(it->heard_ms + kPeerEntryExpiryMs - Now().Ms(), 0);
        until = std::min(until, Clock::now() + std::chrono::milliseconds(silent_for));
      }
      const std::uint64_t seen = FBusyGeneration;
      const bool changed =
          mine.released.wait_until(lock, until, [&] { return FBusyGeneration != seen; });
      if (!changed && Clock::now() >= deadline) return false;
    }
  }
  DoNotifyAboutKKMStatus(ofd_id, 1);
  return true;
}

}  // namespace ordalis
