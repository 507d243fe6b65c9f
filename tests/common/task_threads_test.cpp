#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "uTaskThreads.h"

namespace ordalis {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
struct TGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int waiting = 0;

  void Pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Whether `done` becomes true within ten seconds.
template <class Pred>
bool Eventually(Pred done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

// No task waits behind another: tasks that block all run at once, on threads of their own,
// also when idle threads are there for some of them.
TEST(CommonTaskThreads, EveryTaskHasAThreadOfItsOwn) {
  TTaskThreads threads(30s);
  std::atomic<int> done = 0;
  threads.Enqueue([&] { ++done; });
  threads.Enqueue([&] { ++done; });
  ASSERT_TRUE(Eventually([&] { return done == 2; }));

  TGate gate;
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  constexpr int kTasks = 6;
  for (int i = 0; i < kTasks; ++i) {
    threads.Enqueue([&] {
      {
        std::lock_guard lock(ids_mutex);
        ids.insert(std::this_thread::get_id());
      }
      gate.Pass();
    });
  }
  EXPECT_TRUE(gate.WaitForWaiting(kTasks));
  gate.Open();
  threads.Shutdown();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
}

// A task goes to the thread that became idle last, so that a light load keeps running on
// the same warm thread rather than going round all of them.
TEST(CommonTaskThreads, TheLatestIdleThreadTakesTheNextTask) {
  TTaskThreads threads(30s);
  TGate gate;
  std::mutex mutex;
  std::vector<std::thread::id> ran;
  auto record = [&] {
    std::lock_guard lock(mutex);
    ran.push_back(std::this_thread::get_id());
  };
  // Three threads, which become idle one after another: the third one last.
  for (int i = 0; i < 3; ++i) {
    threads.Enqueue([&, i] {
      gate.Pass();
      std::this_thread::sleep_for(i * 40ms);
      record();
    });
  }
  ASSERT_TRUE(gate.WaitForWaiting(3));
  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return ran.size() == 3;
  }));
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 4; ++i) {
    std::atomic<bool> finished = false;
    threads.Enqueue([&] {
      record();
      finished = true;
    });
    ASSERT_TRUE(Eventually([&] { return finished.load(); }));
    std::this_thread::sleep_for(50ms);  // the thread is idle again
  }
  std::lock_guard lock(mutex);
  for (std::size_t i = 3; i < ran.size(); ++i) EXPECT_EQ(ran[i], ran[2]) << i;
}

TEST(CommonTaskThreads, IdleThreadsEndAndQueuedTasksRunBeforeShutdown) {
  std::atomic<int> done = 0;
  {
    TTaskThreads threads(50ms);
    threads.Enqueue([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done == 1; }));
    std::this_thread::sleep_for(200ms);  // the thread ends; a new one takes the next task
    threads.Enqueue([&] {
      std::this_thread::sleep_for(50ms);
      ++done;
    });
    threads.Enqueue([&] { ++done; });
  }
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace ordalis
