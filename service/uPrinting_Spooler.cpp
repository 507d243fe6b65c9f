// Print jobs after the answer: one worker thread per printer runs that printer's jobs in the
// order they were queued, so a slow printer delays only its own later jobs and never an
// answer or another printer.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "uPrinting.h"

namespace ordalis {

namespace {

// A worker with nothing to print for this long ends; the next job starts a new one.
constexpr auto kIdleLimit = std::chrono::seconds(30);

}  // namespace

struct TPrintSpooler::TPrinterQueue {
  std::deque<TJob> jobs;  // guarded by TPrintSpooler::mutex_
  bool running = false;   // a job of this queue is being run; guarded likewise
  std::thread worker;
};

TPrintSpooler::~TPrintSpooler() {
  Drain();
  std::unique_lock lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  for (auto& [key, queue] : queues_) {
    std::thread worker = std::move(queue->worker);
    lock.unlock();
    if (worker.joinable()) worker.join();
    lock.lock();
  }
  for (std::thread& t : finished_) t.join();
}

void TPrintSpooler::Enqueue(const std::string& PrinterKey, TJob Job) {
  std::lock_guard lock(mutex_);
  auto& queue = queues_[PrinterKey];
  if (!queue) queue = std::make_unique<TPrinterQueue>();
  queue->jobs.push_back(std::move(Job));
  if (!queue->worker.joinable()) {
    queue->worker = std::thread([this, PrinterKey] { Work(PrinterKey); });
  }
  changed_.notify_all();
}

void TPrintSpooler::Work(const std::string& PrinterKey) {
  std::unique_lock lock(mutex_);
  TPrinterQueue& queue = *queues_[PrinterKey];
  for (;;) {
    if (queue.jobs.empty()) {
      const bool woke =
          changed_.wait_for(lock, kIdleLimit, [&] { return stopping_ || !queue.jobs.empty(); });
      if (!woke || (stopping_ && queue.jobs.empty())) break;
      continue;
    }
    TJob job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.running = true;
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job reports its own failures; nothing may end the worker.
    }
    lock.lock();
    queue.running = false;
    changed_.notify_all();
  }
  // Leave the thread to be joined later; a new job starts a new worker.
  if (!stopping_) {
    finished_.push_back(std::move(queue.worker));
    queue.worker = std::thread();
  }
  changed_.notify_all();
}

void TPrintSpooler::Drain(const std::function<void()>& WhileWaiting) {
  std::unique_lock lock(mutex_);
  auto idle = [&] {
    for (auto& [key, queue] : queues_)
      if (!queue->jobs.empty() || queue->running) return false;
    return true;
  };
  if (WhileWaiting) {
    while (!idle()) {
      lock.unlock();
      WhileWaiting();
      lock.lock();
    }
  } else {
    changed_.wait(lock, idle);
  }
  for (std::thread& t : finished_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
      std::thread done = std::move(t);
      lock.unlock();
      done.join();
      lock.lock();
    }
  }
  finished_.clear();
}

TPrintSpooler& PrintSpooler() {
  static TPrintSpooler spooler;
  return spooler;
}

std::string PrinterKeyOf(const TPrinterEntity& Printer) {
  return std::to_string(static_cast<int>(Printer.type)) + ":" + Printer.name;
}

}  // namespace ordalis
