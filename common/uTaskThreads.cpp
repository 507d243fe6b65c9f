#include "uTaskThreads.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ordalis {

struct TTaskThreads::TState {
  explicit TState(std::chrono::milliseconds limit) : idle_limit(limit) {}
  const std::chrono::milliseconds idle_limit;
  std::mutex mutex;
  std::condition_variable wake;  // a task arrived, or shutdown
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> tasks;
  int threads = 0;  // live threads
  int idle = 0;     // threads waiting for a task
  bool stopping = false;
};

TTaskThreads::TTaskThreads(std::chrono::milliseconds IdleLimit)
    : state_(std::make_shared<TState>(IdleLimit)) {}

TTaskThreads::~TTaskThreads() { Shutdown(); }

void TTaskThreads::Enqueue(std::function<void()> Task) {
  std::unique_lock lock(state_->mutex);
  state_->tasks.push_back(std::move(Task));
  if (state_->idle > static_cast<int>(state_->tasks.size()) - 1) {
    lock.unlock();
    state_->wake.notify_one();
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
  state_->wake.notify_all();
  state_->gone.wait(lock, [&] { return state_->threads == 0; });
}

void TTaskThreads::Run(std::shared_ptr<TState> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->tasks.empty()) {
      if (state->stopping) break;
      ++state->idle;
      const bool woke = state->wake.wait_for(
          lock, state->idle_limit, [&] { return !state->tasks.empty() || state->stopping; });
      --state->idle;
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
