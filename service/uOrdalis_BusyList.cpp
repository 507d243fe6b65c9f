// The busy list: the registers that this instance or a peer is working on. It is only read
// and changed on the main thread; every operation here hands its work there.
#include <algorithm>

#include "uMainThread.h"
#include "uOrdalis.h"

namespace ordalis {

bool TOrdalisProcessor::isKKMInBusyList(std::uint32_t ofd_id) {
  bool found = false;
  RunOnMainThread([&] {
    found = std::any_of(FKKMBusyList.begin(), FKKMBusyList.end(),
                        [&](const TKKMBusyRecord& r) { return r.ofd_id == ofd_id; });
  });
  return found;
}

void TOrdalisProcessor::FKKMList_Add(std::uint32_t ofd_id, const std::string& handler_guid,
                                     const std::string& handler_address) {
  if (ofd_id == 0) return;
  bool own = false;
  RunOnMainThread([&] {
    if (std::any_of(FKKMBusyList.begin(), FKKMBusyList.end(),
                    [&](const TKKMBusyRecord& r) { return r.ofd_id == ofd_id; })) {
      return;
    }
    FKKMBusyList.push_back(TKKMBusyRecord{ofd_id, handler_guid, handler_address});
    own = handler_guid == InstanceGUID();
  });
  if (own) DoNotifyAboutKKMStatus(ofd_id, 1);
}

void TOrdalisProcessor::FKKMList_Delete(std::uint32_t ofd_id) {
  bool own = false, removed = false;
  RunOnMainThread([&] {
    if (FKKMBusyList.empty()) return;
    auto keep =
        std::remove_if(FKKMBusyList.begin(), FKKMBusyList.end(), [&](const TKKMBusyRecord& r) {
          if (r.ofd_id != ofd_id) return false;
          if (r.handler_guid == InstanceGUID()) own = true;
          return true;
        });
    removed = keep != FKKMBusyList.end();
    FKKMBusyList.erase(keep, FKKMBusyList.end());
  });
  if (removed) BusyListChanged();
  if (own) DoNotifyAboutKKMStatus(ofd_id, 0);
}

std::vector<std::uint32_t> TOrdalisProcessor::CheckBusyList() {
  std::vector<std::uint32_t> own;
  RunOnMainThread([&] {
    for (const TKKMBusyRecord& r : FKKMBusyList) {
      if (r.handler_guid == InstanceGUID()) own.push_back(r.ofd_id);
    }
  });
  return own;
}

std::vector<TKKMBusyRecord> TOrdalisProcessor::BusyListSnapshot() {
  std::vector<TKKMBusyRecord> copy;
  RunOnMainThread([&] { copy = FKKMBusyList; });
  return copy;
}

void TOrdalisProcessor::BusyListChanged() {
  {
    std::lock_guard lock(FBusyMutex);
    ++FBusyGeneration;
  }
  FBusyReleased.notify_all();
}

bool TOrdalisProcessor::TakeKKM(std::uint32_t ofd_id, std::chrono::milliseconds timeout) {
  if (ofd_id == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(FBusyMutex);
      seen = FBusyGeneration;
    }
    bool taken = false;
    RunOnMainThread([&] {
      if (std::none_of(FKKMBusyList.begin(), FKKMBusyList.end(),
                       [&](const TKKMBusyRecord& r) { return r.ofd_id == ofd_id; })) {
        FKKMBusyList.push_back(TKKMBusyRecord{ofd_id, InstanceGUID(), LocalAddress()});
        taken = true;
      }
    });
    if (taken) {
      DoNotifyAboutKKMStatus(ofd_id, 1);
      return true;
    }
    std::unique_lock lock(FBusyMutex);
    if (!FBusyReleased.wait_until(lock, deadline, [&] { return FBusyGeneration != seen; })) {
      return false;
    }
  }
}

}  // namespace ordalis
