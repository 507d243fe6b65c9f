// Threads that take every task at once: an idle thread left by an earlier task takes it,
// otherwise a new thread starts, so no task ever waits behind another (a connection's whole
// exchange, say). A thread that stays idle for the given time ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace ordalis {

class TTaskThreads {
 public:
  explicit TTaskThreads(std::chrono::milliseconds IdleLimit);
  // Shutdown().
  ~TTaskThreads();
  TTaskThreads(const TTaskThreads&) = delete;
  TTaskThreads& operator=(const TTaskThreads&) = delete;

  // Raises std::system_error when a needed thread cannot be started.
  void Enqueue(std::function<void()> Task);
  // Runs the tasks still queued, then waits until every thread has ended.
  void Shutdown();

 private:
  // Shared with the threads, because a finishing thread may still hold it after this
  // object is gone.
  struct TState;
  static void Run(std::shared_ptr<TState> state);
  std::shared_ptr<TState> state_;
};

}  // namespace ordalis
