// The main-thread dispatcher: the process's one serialisation point.
//
// The thread that calls BecomeMainThread() runs, in arrival order, every call that other
// threads hand to it with RunOnMainThread(); the caller blocks until its call has run.
// A call made on the main thread itself runs at once. While no thread has become the main
// thread (unit tests, tools), calls run on the caller's thread under one process-wide lock,
// so they stay serialised.
#pragma once

#include <chrono>
#include <functional>

namespace ordalis {

void RunOnMainThread(const std::function<void()>& fn);

// Marks the calling thread as the main thread. Call once, before serving the queue.
void BecomeMainThread();
// Gives up the role (at shutdown); later calls run inline again.
void ResignMainThread();
bool IsMainThread();

// Runs every pending hand-off; waits up to `wait` for the first one when the queue is
// empty. Only the main thread calls this. Returns the number of calls run.
int ServeMainThread(std::chrono::milliseconds wait);

// Wakes a ServeMainThread() that is waiting, e.g. to let the main loop check a flag.
void WakeMainThread();

}  // namespace ordalis
