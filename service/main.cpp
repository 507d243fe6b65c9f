// The process entry of the service: create and start the processor, then serve the
// main-thread hand-offs until the process is asked to end (SIGINT or SIGTERM).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>
#include <thread>

#include "uMainThread.h"
#include "uOrdalis.h"
#include "uUtils.h"

namespace {

std::atomic<bool> g_terminate{false};

// Signals are taken by one thread with sigwait, so the main loop wakes on a condition
// variable instead of polling a flag.
void StartSignalWatcher(sigset_t set) {
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    g_terminate = true;
    ordalis::WakeMainThread();
  }).detach();
}

}  // namespace

int main() {
  using namespace ordalis;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every later thread
  signal(SIGPIPE, SIG_IGN);
  StartSignalWatcher(set);
  BecomeMainThread();

  std::unique_ptr<TOrdalisProcessor> processor;
  try {
    processor = std::make_unique<TOrdalisProcessor>();
    processor->Create();
    processor->Start();
  } catch (const std::exception& e) {
    WriteLog("<Processor.Start> ERROR [%s] : %s",
             TLogArgs{ErrorClassName(e), std::string(e.what())}, ltError);
    processor.reset();
  }

  WriteLog("Service started:", ltGeneral);
  for (const std::string& address : LocalAddresses()) {
    WriteLog("http://%s:%d", TLogArgs{address, std::int64_t{processor ? processor->HttpPort() : 0}},
             ltGeneral);
  }

  // This thread serves the peer link's datagrams; raise its priority so that a loaded
  // machine does not hold the busy list's announcements back (only this thread: the threads
  // started so far keep theirs, and later ones are started by the server's own thread).
  // Without the right to do so it stays as it is.
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -10);

  while (processor && processor->IsStarted() && !g_terminate) {
    ServeMainThread(std::chrono::seconds(1));
  }

  processor.reset();
  ResignMainThread();
  FlushLog();  // the log lines of the shutdown come before the last console line
  std::cout << "Ordalis service stoped." << std::endl;
  std::string line;
  std::getline(std::cin, line);
  return 0;
}
