// DoInit.
#include <random>
#include <thread>

#include "uKKM.h"

namespace ordalis {

namespace {

// Test hook: when set, Pause calls it instead of sleeping. It is atomic so it can be swapped while
// other threads are pausing.
std::atomic<TKKMObject::TPauseFn> g_pause{nullptr};

// Returns a value from 0 to below - 1, so below must be positive. Each thread seeds its own
// generator once.
int RandomInt(int below) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, below - 1)(gen);
}

}  // namespace

void TKKMObject::SetPauseForTests(TPauseFn Fn) { g_pause.store(Fn); }

void TKKMObject::Pause(std::chrono::milliseconds Duration) {
  if (TPauseFn fn = g_pause.load()) {
    fn(Duration);
    return;
  }
  std::this_thread::sleep_for(Duration);
}

void TKKMObject::DoInit(bool DoRequestRegInfo) {
  WriteKKMLog("TKKMObject.DoInit [%d], DoRequestRegInfo: %s",
              TLogArgs{static_cast<std::int64_t>(ofd_id), std::string(BoolText(DoRequestRegInfo))});
  is_offline = false;
  TResultRecord result;
  result.ResultCode = rcOk;
  FIsStarted = true;

  if (DoRequestRegInfo) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      // Spread the attempts of registers started together: 150 to 3500 ms.
      const int r1 = RandomInt(50);
      const int r2 = RandomInt(10);
      // For example, r1 = 19 and r2 = 4 give 20 * 50 + 5 * 100 = 1500 ms.
      Pause(std::chrono::milliseconds((r1 + 1) * 50 + (r2 + 1) * 100));
      // RequestRegInfo runs between ResetIdleTime(20000) and ResetIdleTime(0), the same bracket
      // GetOfflineQueueStartDate puts around its query.
      ResetIdleTime(20000);
      result = RequestRegInfo();
      ResetIdleTime(0);
      // Only a connection error leads to another attempt. If all three attempts fail that way, the
      // result keeps rcConnectionError and the register does not become ready.
      if (result.ResultCode != rcConnectionError) break;
    }
  }

  const TResultCode code = result.ResultCode;
  // Without DoRequestRegInfo the result stays rcOk, so readiness then rests on local_state alone.
  if (local_state == lsOK && code != rcConnectionError && code != rcInvalidLocalDate &&
      code != rcInvalidToken) {
    // When there is no queued row, no connection or a query error, GetOfflineQueueStartDate
    // returns a default TDateTime.
    is_offline = GetOfflineQueueStartDate("DoInit").Ms() > 0;
    FIsReady = true;
  }
}

}  // namespace ordalis
