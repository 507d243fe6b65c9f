/*
 * Tests the main-thread relay: a thread that called BecomeMainThread runs queued calls through
 * ServeMainThread, while RunOnMainThread on another thread blocks until its call has run there.
 * Cases cover per-caller order, immediate runs when already on the main thread, exceptions carried
 * back to the caller, calls queued at ResignMainThread, and serialised inline runs when no main
 * thread exists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "uMainThread.h"

namespace ordalis {
namespace {

// The test's own thread plays the main thread; workers hand calls to it.
class CommonMainThread : public ::testing::Test {
 protected:
  // The role is taken per test and given up after, so each test starts without a main thread.
  void SetUp() override { BecomeMainThread(); }
  void TearDown() override { ResignMainThread(); }

  // Serves the queue until `done` holds.
  template <class Pred>
  void ServeUntil(Pred done) {
    while (!done()) ServeMainThread(std::chrono::milliseconds(50));
  }
};

TEST_F(CommonMainThread, CallsRunOnTheMainThreadInOrderWhileTheCallerWaits) {
  const std::thread::id main_id = std::this_thread::get_id();
  constexpr int kWorkers = 4;
  constexpr int kCalls = 200;
  // No lock is needed since only the main thread touches it; each worker's vector receives its
  // calls in order.
  std::vector<std::vector<int>> seen(kWorkers);  // only touched on the main thread
  std::atomic<int> finished{0};
  std::atomic<bool> wrong_thread{false};
  std::atomic<bool> returned_early{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCalls; ++i) {
        bool ran = false;
        RunOnMainThread([&] {
          if (std::this_thread::get_id() != main_id) wrong_thread = true;
          seen[w].push_back(i);
          ran = true;
        });
        // ran is set inside the call, so finding it false means RunOnMainThread returned before
        // its call ran.
        if (!ran) returned_early = true;
      }
      ++finished;
    });
  }
  // Without serving, every worker would block forever; each pass hands ServeMainThread 50 ms, then
  // finished is checked again.
  ServeUntil([&] { return finished == kWorkers; });
  for (auto& t : workers) t.join();
  EXPECT_FALSE(wrong_thread);
  EXPECT_FALSE(returned_early);
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(seen[w].size(), static_cast<size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[w][i], i);
  }
}

TEST_F(CommonMainThread, CallOnTheMainThreadRunsAtOnceAndNestedCallsToo) {
  int order = 0;
  RunOnMainThread([&] {
    order = 1;
    // A nested call from the main thread runs at once, so order is 2 when the outer call returns.
    RunOnMainThread([&] { order = 2; });
  });
  EXPECT_EQ(order, 2);
  EXPECT_TRUE(IsMainThread());
}

TEST_F(CommonMainThread, ErrorsReachTheCallerAndCallsQueuedAtResignStillRun) {
  std::atomic<bool> caught{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    try {
      RunOnMainThread([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    done = true;
  });
  ServeUntil([&] { return done.load(); });
  worker.join();
  EXPECT_TRUE(caught);

  // A caller that queued just before the main thread gives up its role is not left waiting.
  std::atomic<bool> ran{false};
  std::thread late([&] { RunOnMainThread([&] { ran = true; }); });
  // The pause lets late queue its call before the role is given up; ResignMainThread must still
  // run it or join hangs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ResignMainThread();
  late.join();
  EXPECT_TRUE(ran);
  // Taken again so TearDown's ResignMainThread has a role to give up.
  BecomeMainThread();
}

TEST(CommonMainThreadInline, WithoutAMainThreadCallsRunInlineAndSerialised) {
  ASSERT_FALSE(IsMainThread());
  int inside = 0;
  int max_inside = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        RunOnMainThread([&] {
          // Plain ints with no lock: max_inside stays 1 only if the inline calls never overlap.
          max_inside = std::max(max_inside, ++inside);
          --inside;
        });
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(max_inside, 1);
}

}  // namespace
}  // namespace ordalis
