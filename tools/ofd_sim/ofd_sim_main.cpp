// ordalis-ofd-sim: a local OFD for tests, benchmarks and integrators.
//
//   ordalis-ofd-sim [--host 127.0.0.1] [--port 7777] [--config file.json] [--journal file]
//
// The configuration file (uOfdSimulator.h, OfdSimOptionsFromJson) lists registers and their
// registration data; --host, --port and --journal override it. One line per request goes to
// standard output; with a journal, one JSON line per committed document, repeat and
// conflict goes to that file. SIGINT or SIGTERM stops the server.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "uOfdSimulator.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: ordalis-ofd-sim [--host 127.0.0.1] [--port 7777] [--config file.json]"
               " [--journal file]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::string port;
  std::string config;
  std::string journal;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--host")
      host = argv[++i];
    else if (arg == "--port")
      port = argv[++i];
    else if (arg == "--config")
      config = argv[++i];
    else if (arg == "--journal")
      journal = argv[++i];
    else
      return Usage();
  }

  // Signals are taken by sigwait below, never by a handler on some thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    ordalis::TOfdSimOptions options;
    if (!config.empty()) {
      std::ifstream in(config);
      if (!in) throw std::runtime_error("cannot read " + config);
      std::stringstream text;
      text << in.rdbuf();
      options = ordalis::OfdSimOptionsFromJson(text.str());
    }
    if (!host.empty()) options.host = host;
    if (!journal.empty()) options.journal_file = journal;
    if (!port.empty()) {
      const unsigned long p = std::stoul(port);
      if (p > 65535) throw std::runtime_error("port out of range: " + port);
      options.port = static_cast<std::uint16_t>(p);
    }
    ordalis::TOfdSimulator sim(options);
    sim.SetLogSink([](const std::string& line) { std::cout << line << '\n' << std::flush; });
    sim.Start();
    std::cout << "OFD simulator listening on " << options.host << ":" << sim.Port() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    sim.Stop();
    std::cout << "OFD simulator stopped." << std::endl;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordalis-ofd-sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
