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

int TOrdalisProcessor::KKMWaiters(std::uint32_t ofd_id) {
  std::lock_guard lock(FBusyMutex);
  const auto it = FKKMWaiters.find(ofd_id);
  return it == FKKMWaiters.end() ? 0 : it->second.count;
}

bool TOrdalisProcessor::TakeKKM(std::uint32_t ofd_id, std::chrono::milliseconds timeout) {
  if (ofd_id == 0) return true;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  {
    std::unique_lock lock(FBusyMutex);
    // Threads waiting for one register get it in the order they came: each takes a ticket,
    // and the register goes to the first ticket in line once nobody holds it (a newcomer
    // never takes it past them). While threads wait, the holder's offline upload knows that
    // someone wants the register and gives it up after the row it is sending.
    // The line lives while a thread stands in it (its condition variable with it).
    struct TWaiting {
      std::map<std::uint32_t, TKKMWaiters>& lines;
      std::uint32_t id;
      TKKMWaiters* line = nullptr;
      std::uint64_t ticket = 0;
      bool took = false;  // the register is this thread's: the next in line waits for it
      TKKMWaiters& Join() {
        if (line == nullptr) {
          line = &lines[id];
          ticket = line->next_ticket++;
          line->tickets.push_back(ticket);
          ++line->count;
        }
        return *line;
      }
      // No thread stands before this one.
      bool First() const {
        if (line != nullptr) return line->tickets.front() == ticket;
        const auto it = lines.find(id);
        return it == lines.end() || it->second.tickets.empty();
      }
      ~TWaiting() {
        if (line == nullptr) return;
        const bool was_first = line->tickets.front() == ticket;
        line->tickets.erase(std::find(line->tickets.begin(), line->tickets.end(), ticket));
        if (--line->count <= 0) {
          lines.erase(id);
        } else if (was_first && !took) {
          line->released.notify_all();  // the next in line may take it now
        }
      }
    } waiting{FKKMWaiters, ofd_id};
    for (;;) {
      DropSilentPeersLocked();
      auto it = std::find_if(FKKMBusyList.begin(), FKKMBusyList.end(),
                             [&](const TKKMBusyRecord& r) { return SameRegister(r, ofd_id); });
      const bool first = waiting.First();
      if (it == FKKMBusyList.end() && first) {
        FKKMBusyList.push_back(TKKMBusyRecord{ofd_id, InstanceGUID(), LocalAddress(), 0});
        waiting.took = true;
        break;
      }
      TKKMWaiters& line = waiting.Join();
      auto until = deadline;
      if (it != FKKMBusyList.end() && it->handler_guid != InstanceGUID()) {
        // A peer's entry in the way expires unless the peer announces it again.
        const std::int64_t silent_for =
            std::max<std::int64_t>(it->heard_ms + kPeerEntryExpiryMs - Now().Ms(), 0);
        until = std::min(until, Clock::now() + std::chrono::milliseconds(silent_for));
      }
      const std::uint64_t seen = FBusyGeneration;
      const std::uint64_t front = line.tickets.front();
      const bool changed = line.released.wait_until(lock, until, [&] {
        return FBusyGeneration != seen || line.tickets.front() != front;
      });
      if (!changed && Clock::now() >= deadline) return false;
    }
  }
  DoNotifyAboutKKMStatus(ofd_id, 1);
  return true;
}

}  // namespace ordalis
