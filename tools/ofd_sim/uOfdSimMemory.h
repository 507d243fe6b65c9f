// Internal: what the simulated OFD remembers of the documents it committed, so that a
// register that re-sends a document under the same request number gets the same answer,
// and the line journal of commits, repeats and conflicts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "uOfdSimulator.h"

namespace ordalis::ofdsim {

// Documents are tickets, money placements, shift closings and reports; the OFD commits
// them and remembers them by request number.
bool IsDocumentCommand(int command);

// A request re-sent from the register's offline queue: its service part carries an offline
// period that begins after 1970-01-01 00:00:00 (online requests carry that zero date).
bool IsResend(const proto::message::TRequest& request);

// 64 lower-case hex digits: SHA-256 of the request's encoding without its service part and
// without what a register notes on a document that went offline after it was sent (the
// ticket's offline number, the number and check link it answered with, the offline flags of
// placements, reports and closings): the things a register may fill differently when it
// sends one document again.
std::string DocumentDigest(const proto::message::TRequest& request);

// The document's identity as a request carries it. The shift number falls back to
// `current_shift` when the message has none; fiscal_number and digest stay empty.
TOfdSimDocument DocumentOf(std::uint16_t req_num, const proto::message::TRequest& request,
                           std::uint32_t current_shift);

// The last kCapacity committed documents of one register, by request number.
class TDocumentMemory {
 public:
  static constexpr std::size_t kCapacity = 4096;

  struct TEntry {
    std::string digest;
    std::string answer;  // the TResponse encoding that went out
  };

  // nullptr when the number is not among the remembered documents.
  const TEntry* Find(std::uint16_t req_num) const;
  // Remembers a newly committed document, forgetting the oldest beyond kCapacity.
  void Remember(std::uint16_t req_num, TEntry entry);

 private:
  std::map<std::uint16_t, TEntry> by_number_;
  std::deque<std::uint16_t> order_;  // oldest first
};

// One JSON object per line, flushed line by line so that another process may follow it.
// Thread-safe. An empty path writes nothing.
class TLineJournal {
 public:
  explicit TLineJournal(const std::string& path);
  ~TLineJournal();
  TLineJournal(const TLineJournal&) = delete;
  TLineJournal& operator=(const TLineJournal&) = delete;

  // event: "commit", "repeat" or "conflict".
  void Write(const char* event, std::uint32_t ofd_id, const TOfdSimDocument& document,
             std::uint32_t result_code, const std::string& known_digest = {});

 private:
  std::mutex mutex_;  // guards file_
  std::FILE* file_ = nullptr;
};

}  // namespace ordalis::ofdsim
