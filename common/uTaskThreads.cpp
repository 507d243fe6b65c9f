#include "uTaskThreads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ordalis {

namespace {

// A thread waiting for a task. Each waits on its own condition, so that a task goes to the
// thread that became idle last: its stack and its allocator's caches are still warm, where
// one shared condition would wake the thread that has waited longest.
struct TIdleThread {
  std::condition_variable wake;
  bool chosen = false;  // a task was handed to it (it is no longer among the idle)
};

}  // namespace

struct TTaskThreads::TState {
  explicit TState(std::chrono::milliseconds limit) : idle_limit(limit) {}
  const std::chrono::milliseconds idle_limit;
  std::mutex mutex;
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  std::vector<TIdleThread*> idle;  // threads waiting for a task, the latest last
  int threads = 0;                 // live threads
  bool stopping = false;
};

TTaskThreads::TTaskThreads(std::chrono::milliseconds IdleLimit)
    : state_(std::make_shared<TState>(IdleLimit)) {}

TTaskThreads::~TTaskThreads() { Shutdown(); }

void TTaskThreads::Enqueue(std::function<void()> Task) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(Task));
  // Every queued task has a thread of its own: one chosen from the idle, or a new one.
  if (!state_->idle.empty()) {
    TIdleThread* thread = state_->idle.back();
    state_->idle.pop_back();
    thread->chosen = true;
    // Under the mutex: the thread cannot end before it is woken.
    thread->wake.notify_one();
    return;
  }
  // Started under the mutex, so that a failed start takes back exactly this task.
  try {
    std::thread(&TTaskThreads::Run, state_).detach();
  } catch (...) {
    state_->tasks.pop_back();
    throw;
  }
  ++state_->threads;
}

void TTaskThreads::Shutdown() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (TIdleThread* thread : state_->idle) thread->wake.notify_one();
  state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

void TTaskThreads::Run(std::shared_ptr<TState> state) {
  TIdleThread me;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->tasks.empty()) {
      if (state->stopping) break;
      me.chosen = false;
      state->idle.push_back(&me);
      const bool woke =
          me.wake.wait_for(lock, state->idle_limit, [&] { return me.chosen || state->stopping; });
      if (!me.chosen) {
        auto& idle = state->idle;
        idle.erase(std::find(idle.begin(), idle.end(), &me));
      }
      if (!woke) break;
      continue;
    }
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  if (--state->threads == 0) state->gone.notify_all();
}

}  // namespace ordalis
