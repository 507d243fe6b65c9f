#include "uMainThread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace ordalis {

namespace {

// Lives on the waiting caller's stack. `done` and `cv` are used under g_mutex; the server
// notifies while it still holds g_mutex, so the caller cannot return (and destroy the
// hand-off) before the notification is complete.
struct THandOff {
  const std::function<void()>* fn;
  std::exception_ptr error;
  bool done = false;
  std::condition_variable cv;
};

std::mutex g_mutex;                  // guards everything below
std::condition_variable g_queue_cv;  // signalled when a hand-off is queued or on wake
std::deque<THandOff*> g_queue;
std::thread::id g_main_id;
bool g_has_main = false;
bool g_wake = false;
std::recursive_mutex g_inline_mutex;  // serialises inline calls while there is no main thread

}  // namespace

void BecomeMainThread() {
  std::lock_guard lock(g_mutex);
  g_main_id = std::this_thread::get_id();
  g_has_main = true;
}

void ResignMainThread() {
  std::deque<THandOff*> pending;
  {
    std::lock_guard lock(g_mutex);
    g_has_main = false;
    pending.swap(g_queue);
  }
  // Whatever was still queued runs now, on this thread, so no caller waits forever.
  for (THandOff* h : pending) {
    try {
      std::lock_guard inline_lock(g_inline_mutex);
      (*h->fn)();
    } catch (...) {
      h->error = std::current_exception();
    }
    std::lock_guard lock(g_mutex);
    h->done = true;
    h->cv.notify_one();
  }
}

bool IsMainThread() {
  std::lock_guard lock(g_mutex);
  return g_has_main && g_main_id == std::this_thread::get_id();
}

void RunOnMainThread(const std::function<void()>& fn) {
  std::unique_lock lock(g_mutex);
  if (!g_has_main) {
    lock.unlock();
    std::lock_guard inline_lock(g_inline_mutex);
    fn();
    return;
  }
  if (g_main_id == std::this_thread::get_id()) {
    lock.unlock();
    fn();
    return;
  }
  THandOff h;
  h.fn = &fn;
  g_queue.push_back(&h);
  g_queue_cv.notify_one();
  h.cv.wait(lock, [&] { return h.done; });
  if (h.error) std::rethrow_exception(h.error);
}

int ServeMainThread(std::chrono::milliseconds wait) {
  std::unique_lock lock(g_mutex);
  if (g_queue.empty() && !g_wake) {
    g_queue_cv.wait_for(lock, wait, [] { return !g_queue.empty() || g_wake; });
  }
  g_wake = false;
  int count = 0;
  while (!g_queue.empty()) {
    THandOff* h = g_queue.front();
    g_queue.pop_front();
    lock.unlock();
    try {
      (*h->fn)();
    } catch (...) {
      h->error = std::current_exception();
    }
    lock.lock();
    h->done = true;
    h->cv.notify_one();
    ++count;
  }
  return count;
}

void WakeMainThread() {
  std::lock_guard lock(g_mutex);
  g_wake = true;
  g_queue_cv.notify_all();
}

}  // namespace ordalis
