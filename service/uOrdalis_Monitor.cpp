// The background monitor: once a minute it scans the stored registers for offline queues.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

#include "uClock.h"
#include "uDBUtils.h"
#include "uKKM.h"
#include "uMainThread.h"
#include "uOrdalis.h"

namespace ordalis {

void TOrdalisProcessor::StartBackgroundMonitor() {
  Log("TOrdalisProcessor.StartBackgroundMonitor", ltInfo);
  if (FBackgroundMonitor.joinable()) return;
  {
    std::lock_guard lock(FMonitorMutex);
    FMonitorStop = false;
  }
  FMonitorDone = false;
  FBackgroundMonitor = std::thread([this] {
    FLastUploadTime = 0;
    // A random first pause (110..2000 ms) keeps instances started together out of step.
    std::random_device rd;
    std::mt19937 gen(rd());
    auto pause =
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 9)(gen) * 100 +
                                  std::uniform_int_distribution<int>(0, 99)(gen) * 10 + 110);
    // The interval runs on the monotonic clock: a wall clock set back (or forward) neither
    // stops the passes nor bunches them up. No pass yet: the first runs at once.
    using TSteady = std::chrono::steady_clock;
    const std::chrono::milliseconds interval(FUploadIntervalMs.load());
    const auto tick =
        std::min<std::chrono::milliseconds>(std::chrono::milliseconds(1000), interval);
    std::optional<TSteady::time_point> last_pass;
    std::unique_lock lock(FMonitorMutex);
    FMonitorWake.wait_for(lock, pause, [&] { return FMonitorStop; });
    while (!FMonitorStop) {
      FMonitorWake.wait_for(lock, tick, [&] { return FMonitorStop; });
      if (FMonitorStop) break;
      if (!last_pass || TSteady::now() - *last_pass >= interval || FUploadAgain.exchange(false)) {
        lock.unlock();
        try {
          CheckOfflineQueue();
        } catch (...) {
          // The monitor outlives every failure of its job.
        }
        FLastUploadTime = Now().Ms();
        last_pass = TSteady::now();
        lock.lock();
      }
    }
    lock.unlock();
    Log("Thread #%d terminated", {std::int64_t{::gettid()}}, ltInfo);
    FMonitorDone = true;
  });
}

void TOrdalisProcessor::StopBackgroundMonitor() {
  if (!FBackgroundMonitor.joinable()) return;
  {
    std::lock_guard lock(FMonitorMutex);
    FMonitorStop = true;
  }
  FMonitorWake.notify_all();
  // The monitor's last log line goes through the main thread, which may be this one.
  while (!FMonitorDone) {
    if (IsMainThread())
      ServeMainThread(std::chrono::milliseconds(5));
    else
      std::this_thread::yield();
  }
  FBackgroundMonitor.join();
}

TJson TOrdalisProcessor::LoadOfflineRegisterRows(TDBConnection& Connection) {
  // The finders give the flagged rows (and the rows they cannot tell about) without reading
  // the others.
  const TDBValue set{TDBValue::vInt, 1, {}};
  std::vector<std::int64_t> ids = DBFindRowIDs(Connection, kKKMClassName, "is_offline", set);
  const std::vector<std::int64_t> refused =
      DBFindRowIDs(Connection, kKKMClassName, "is_invalid_token", set);
  ids.insert(ids.end(), refused.begin(), refused.end());
  return DBLoadObjectRows(Connection, kKKMClassName, std::move(ids));
}

void TOrdalisProcessor::CheckOfflineQueue() {
  // Only the registers flagged offline or with a refused token count here.
  TJson rows;
  {
    TDBConnectionPtr connection = GetDBConnection();
    rows = LoadOfflineRegisterRows(*connection);
  }
  int offline = 0, invalid_token = 0;
  std::vector<std::uint32_t> queued;
  for (const TJson& row : rows) {
    TKKMRecord kkm;
    try {
      FromJsonObject(row, kkm);
    } catch (...) {
      continue;
    }
    if (kkm.is_offline) ++offline;
    if (kkm.is_invalid_token) ++invalid_token;
    if (std::find(queued.begin(), queued.end(), kkm.ofd_id) != queued.end()) {
      Log("WARNING! KKM duplicates found: id=%d, ofd_id=%d",
          {std::int64_t{kkm.ID}, std::int64_t{kkm.ofd_id}}, ltInfo);
      continue;
    }
    if (kkm.is_offline) WarnLongOffline(kkm.ofd_id, kkm.offline_start_date);
    if (kkm.is_offline && !kkm.is_invalid_token) {
      queued.push_back(kkm.ofd_id);
      StartOfflineUpload(kkm.ofd_id);
    }
  }
  Log("TOrdalisProcessor.CheckOfflineQueue: [Offline / InvalidToken]: %d / %d",
      {std::int64_t{offline}, std::int64_t{invalid_token}}, ltInfo);
}

void TOrdalisProcessor::StartOfflineUpload(std::uint32_t ofd_id) {
  {
    std::lock_guard lock(FUploadMutex);
    if (!FUploading.insert(ofd_id).second) return;  // its worker is still at it
    ++FUploadWorkers;
  }
  std::thread([this, ofd_id] {
    try {
      std::unique_ptr<TKKMObject> kkm = GetKKM(ofd_id);
      if (kkm) {
        try {
          kkm->SetTerminateFlag(&FUploadStop);
          // A sale or report that waits for the register stops the pass after the row in
          // flight: it waits for one row, not for the whole queue.
          kkm->SetYieldCheck([this, ofd_id] { return IsKKMWanted(ofd_id); });
          kkm->CheckOfflineQueue(false);
        } catch (...) {
          // What was sent is marked in the journal; the register is stored all the same.
        }
        // The pass may have stopped for a waiting request: the rest goes at the next tick.
        if (IsKKMWanted(ofd_id)) FUploadAgain = true;
        ReleaseKKM(kkm, !kkm->StorageFailed());
      }
    } catch (...) {
      // A busy or vanished register waits for the next pass.
    }
    std::lock_guard lock(FUploadMutex);
    FUploading.erase(ofd_id);
    --FUploadWorkers;
    FUploadDone.notify_all();
  }).detach();
}

void TOrdalisProcessor::WaitForUploadWorkers(bool Stop) {
  if (Stop) FUploadStop = true;  // a worker ends after the row it is sending
  std::unique_lock lock(FUploadMutex);
  while (FUploadWorkers > 0) {
    if (IsMainThread()) {
      // The workers hand work to this thread; keep serving it while they finish.
      lock.unlock();
      ServeMainThread(std::chrono::milliseconds(5));
      lock.lock();
    } else {
      FUploadDone.wait(lock);
    }
  }
}

}  // namespace ordalis
