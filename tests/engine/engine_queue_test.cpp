// The operation queue, with a real main thread serving the hand-offs as in the service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "uClock.h"
#include "uKKM.h"
#include "uMainThread.h"

namespace ordalis::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class EngineQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::atomic<bool> ready{false};
    main_ = std::thread([&] {
      BecomeMainThread();
      ready = true;
      while (!stop_) ServeMainThread(milliseconds(50));
    });
    while (!ready) std::this_thread::yield();
  }
  void TearDown() override {
    stop_ = true;
    WakeMainThread();
    main_.join();
    ResignMainThread();
  }
  // Returns once the queue holds `length` entries (at most 5 s).
  void WaitForLength(TKKMObject& kkm, std::size_t length) {
    const auto limit = steady_clock::now() + std::chrono::seconds(5);
    while (kkm.GetOperationQueueLength() < length && steady_clock::now() < limit)
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(kkm.GetOperationQueueLength(), length);
  }

  std::thread main_;
  std::atomic<bool> stop_{false};
};

TEST_F(EngineQueue, OperationsRunOneAtATimeInArrivalOrder) {
  TKKMObject kkm;
  const std::uint32_t first = kkm.GetQueueID();
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(kkm.WaitForQueue(first));
  EXPECT_TRUE(kkm.isBusy());

  std::mutex m;
  std::vector<std::uint32_t> ran;
  std::atomic<bool> first_released{false};
  std::atomic<int> overlapping{0}, max_overlap{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      const std::uint32_t id = kkm.GetQueueID();
      const bool turn = kkm.WaitForQueue(id);
      EXPECT_TRUE(turn);
      EXPECT_TRUE(first_released) << "operation " << id << " ran before the first ended";
      const int now = ++overlapping;
      max_overlap = std::max(max_overlap.load(), now);
      {
        std::lock_guard lock(m);
        ran.push_back(id);
      }
      std::this_thread::sleep_for(milliseconds(20));
      --overlapping;
      kkm.ClearQueueID(id);
    });
    WaitForLength(kkm, 2 + i);  // the next worker queues behind this one
  }
  // The waiters sit on the default 20 s limit: they must be woken, not time out.
  const auto released_at = steady_clock::now();
  first_released = true;
  kkm.ClearQueueID(first);
  for (auto& w : workers) w.join();
  EXPECT_LT(steady_clock::now() - released_at, std::chrono::seconds(5));

  EXPECT_EQ(ran, (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(max_overlap, 1);
  EXPECT_FALSE(kkm.isBusy());
  EXPECT_EQ(kkm.GetQueueID(), 5u);  // identifiers are never reused
}

TEST_F(EngineQueue, WaitGivesUpAtTheLimitAndClearingStillWorks) {
  TKKMObject kkm;
  kkm.SetQueueWaitLimitForTests(milliseconds(300));
  const std::uint32_t holder = kkm.GetQueueID();
  std::uint32_t waiter = 0;
  bool turn = true;
  auto waited = milliseconds(0);
  std::thread t([&] {
    waiter = kkm.GetQueueID();
    const auto start = steady_clock::now();
    turn = kkm.WaitForQueue(waiter);
    waited = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    kkm.ClearQueueID(waiter);
  });
  t.join();
  EXPECT_FALSE(turn);
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(3000));
  EXPECT_EQ(kkm.GetOperationQueueLength(), 1u);  // only the holder is left

  kkm.ClearQueueID(12345);  // an identifier not in the queue changes nothing
  EXPECT_EQ(kkm.GetOperationQueueLength(), 1u);
  kkm.ClearQueueID(holder);
  EXPECT_FALSE(kkm.isBusy());
  EXPECT_TRUE(kkm.WaitForQueue(99));  // an empty queue lets anyone run
}

TEST(EngineIdle, ResetIdleTimeMovesTheIdleStart) {
  TManualClock clock(1700000000000);
  SetClock(&clock);
  TKKMObject kkm;
  EXPECT_EQ(kkm.GetIdleTimeStart(), Now());
  EXPECT_TRUE(kkm.isIdle(0));
  clock.Advance(1500);
  EXPECT_TRUE(kkm.isIdle(1500));
  EXPECT_FALSE(kkm.isIdle(1501));
  kkm.ResetIdleTime(20000);  // busy for hours ahead
  EXPECT_EQ(kkm.GetIdleTimeStart(), Now().AddSeconds(20000));
  EXPECT_FALSE(kkm.isIdle(0));
  clock.Advance(20000LL * 1000);
  EXPECT_TRUE(kkm.isIdle(0));
  kkm.GetQueueID();  // taking a place in the queue resets the idle start to now
  EXPECT_EQ(kkm.GetIdleTimeStart(), Now());
  SetClock(nullptr);
}

}  // namespace
}  // namespace ordalis::test
