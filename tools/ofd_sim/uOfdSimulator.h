// A local fiscal data operator (OFD) for tests, benchmarks and integrators.
//
// TOfdSimulator listens on TCP (127.0.0.1:7777 unless told otherwise) and answers one
// framed TRequest per connection with one framed TResponse (uOfdFrame.h), then closes. It
// keeps per register, keyed by the register id of the frame header: the registration data,
// the token, the shift and its totals, the cash, the revenue and the non-resettable sums.
// Every register id is known with default registration data unless the options say
// otherwise.
//
// Answers: COMMAND_INFO gives the registration data and the shift state (an X report for
// an open shift, a Z report for a closed one); COMMAND_TICKET a fiscal number and the check
// link; COMMAND_CLOSE_SHIFT the Z report of the shift it closes; COMMAND_REPORT an X report;
// money placements and everything else result code 0 alone.
//
// Documents (tickets, money placements, shift closings, reports) are committed once: per
// register the OFD remembers the last 4096 by the request number of their frame header,
// with the answer it gave and a digest of the document (TOfdSimDocument). A document sent
// again under a remembered number is answered again with the same answer and changes
// nothing (a repeat); another document under that number is refused with
// kOfdSimConflictCode and not committed (a conflict). The options may name a journal file
// that gets one JSON line per commit, repeat and conflict.
//
// Faults are scripted per register or for all registers (a register's own fault wins):
// an OFD result code and text (with information blocks), a new token in the answer's
// header, a delay, a broken, slow or dropped answer, an answer with the wrong command or
// without its part, or a standing refusal of re-sent documents (TOfdSimFault). A request
// answered with a result code other than 0 or with a broken answer leaves the register's
// state as it was.
//
// Threads: every public member is thread-safe. Each connection is served on its own
// thread; Stop() (and the destructor) waits for all of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto_message.h"
#include "uOfdFrame.h"
#include "uTaskThreads.h"
#include "uValues.h"

namespace ordalis {

namespace ofdsim {
class TLineJournal;
}

// One advertisement block handed to the register (type 4, TICKET_AD_INFO, is an
// information line the register shows with a refusal).
struct TOfdSimAd {
  std::uint8_t type = 4;
  std::uint64_t version = 1;
  std::string text;
};

// A register as the simulated OFD knows it when it first hears from it.
struct TOfdSimRegister {
  std::uint32_t ofd_id = 0;
  // 0: the first token the register sends becomes its token.
  std::uint32_t token = 0;
  proto::service::TRegInfo reg_info;  // kkm, pos and org parts
  std::vector<TOfdSimAd> ticket_ads;  // sent with every answer
  // The open shift, or the last one closed (with shift_open false; 0: none yet, so the
  // first shift is 1).
  std::uint32_t shift_number = 0;
  bool shift_open = false;
  TCurrency cash_sum;
  std::array<TCurrency, 4> non_nullable_sums{};  // by TOperationTypeEnum
};

// Registration data of a register that nothing configured: a 17-character serial number
// "KTC" + 14 digits of the id, a point of sale and an organisation of the simulator's own.
TOfdSimRegister DefaultOfdSimRegister(std::uint32_t ofd_id);

enum class TOfdSimBreak {
  None,
  CloseWithoutAnswer,  // read the request, close the connection
  TruncatedFrame,      // a header announcing the whole answer, then half of the body
  ShortHeaderSize,     // a header whose size field is below 18, nothing else
  Garbage,             // a correct header followed by bytes that are no TResponse
  OversizedHeader,     // a header whose size field is oversized_size, nothing behind it
  // The whole answer, one byte every trickle_ms; the document is committed.
  Trickle,
  // The document is committed as if answered, then the connection is closed (after
  // delay_ms) without a byte of answer.
  CommitAndDrop,
};

struct TOfdSimFault {
  std::uint32_t result_code = 0;  // answered instead of the command's answer when not 0
  std::string result_text;
  std::vector<TOfdSimAd> ticket_ads;  // sent with result_code (the blocks of code 15)
  // When not 0: handed out in the answer's header. The OFD keeps it only when the answer
  // goes out whole and well-formed (no breakage but Trickle, no answer_command/drop_part).
  std::uint32_t new_token = 0;
  int delay_ms = 0;  // before answering
  TOfdSimBreak breakage = TOfdSimBreak::None;
  std::uint32_t oversized_size = 300u << 20;  // the size field of OversizedHeader
  int trickle_ms = 300;                       // the pace of Trickle
  // The document is committed and remembered with its proper answer, but the answer that
  // goes out names this command instead of the request's (when >= 0) and/or leaves out
  // the part its command needs (drop_part: the ticket part, the report part).
  int answer_command = -1;
  bool drop_part = false;
  // When not 0: every re-sent document (IsResend: an offline period that begins after
  // 1970-01-01 00:00:00) is answered with this code and text and not committed; other
  // requests are served as usual.
  std::uint32_t resend_result_code = 0;
  std::string resend_result_text;
  int times = -1;  // requests it applies to; -1 until cleared
  // When >= 0: the fault applies only to requests of this command (others are served as
  // usual and do not count against `times`).
  int only_command = -1;
};

// The answer to a document sent under a remembered request number with other content.
inline constexpr std::uint32_t kOfdSimConflictCode = 3;

// A committed document as the OFD keeps it.
struct TOfdSimDocument {
  std::uint16_t req_num = 0;  // of the frame header
  int command = 0;
  std::uint32_t shift_number = 0;  // the message's, else the OFD's current shift
  // The document number in the shift, where the message carries one (tickets, money
  // placements, shift closings).
  std::optional<std::uint64_t> document_number;
  std::string fiscal_number;  // the ticket number given to a ticket; empty otherwise
  // SHA-256 (hex) of the request's encoding without its service part and without the
  // ticket's printed_ticket.
  std::string digest;
};

struct TOfdSimOptions {
  std::string host = "127.0.0.1";  // IPv4 address to listen on
  std::uint16_t port = 7777;       // 0: any free port (see Port())
  // Base address of the receipt check links ("%s/?&i=...").
  std::string consumer_address = "http://127.0.0.1";
  // Unknown register ids are answered with result code 1 instead of default data.
  bool known_registers_only = false;
  // A request whose token differs from the register's is answered with code 2.
  bool check_tokens = true;
  // Limit for reading a request and writing an answer.
  int io_timeout_ms = 10000;
  // When not empty: one JSON line per committed document, repeat and conflict is appended
  // to this file and flushed at once (see README).
  std::string journal_file;
  std::vector<TOfdSimRegister> registers;
};

// Reads the configuration file's JSON text:
//   {"host": "127.0.0.1", "port": 7777, "consumer_address": "http://127.0.0.1",
//    "known_registers_only": false, "check_tokens": true, "journal_file": "ofd.jsonl",
//    "registers": [{"ofd_id": 7, "token": 16909060,
//                   "reg_info": {"kkm": {...}, "pos": {...}, "org": {...}},
//                   "ticket_ads": [{"type": 4, "version": 1, "text": "..."}],
//                   "shift_number": 41, "shift_open": false, "cash_sum": 1500.00,
//                   "non_nullable_sums": [0, 0, 2500.00, 0]}]}
// Every key may be left out; reg_info parts left out keep the defaults of
// DefaultOfdSimRegister. Raises std::runtime_error naming what is wrong.
TOfdSimOptions OfdSimOptionsFromJson(const std::string& text);

// What the simulated OFD holds for a register now.
struct TOfdSimRegisterState {
  TOfdSimRegister data;  // token, registration data, shift number and state, cash, sums
  TCurrency revenue;     // of the open shift
  TDateTime shift_open_time;
  TDateTime shift_close_time;
  std::uint32_t documents = 0;  // fiscal documents accepted since the start
};

// A request as it arrived.
struct TOfdSimReceived {
  ofdsim::TFrameHeader header;
  proto::message::TRequest request;
};

class TOfdSimulator {
 public:
  using TLogSink = std::function<void(const std::string& line)>;

  // Raises std::runtime_error when the journal file cannot be opened.
  explicit TOfdSimulator(TOfdSimOptions options = {});
  ~TOfdSimulator();
  TOfdSimulator(const TOfdSimulator&) = delete;
  TOfdSimulator& operator=(const TOfdSimulator&) = delete;

  // Receives one line per request; set before Start.
  void SetLogSink(TLogSink sink);
  // Binds and starts serving. Raises std::system_error when the address cannot be bound.
  void Start();
  // Stops accepting, breaks open connections and waits for their threads. Idempotent.
  void Stop();
  // The bound port (the chosen one when the options said 0).
  std::uint16_t Port() const { return bound_port_; }

  // Replaces what the OFD knows of a register (its state starts afresh).
  void SetRegister(const TOfdSimRegister& reg);
  std::optional<TOfdSimRegisterState> GetRegister(std::uint32_t ofd_id) const;

  void SetFault(std::uint32_t ofd_id, const TOfdSimFault& fault);
  void SetGlobalFault(const TOfdSimFault& fault);
  void ClearFaults();

  // Decoded requests by command, of all registers or of one.
  std::uint32_t RequestCount(int command) const;
  std::uint32_t RequestCount(std::uint32_t ofd_id, int command) const;
  // Requests whose body did not decode.
  std::uint32_t UndecodedCount() const;
  std::optional<TOfdSimReceived> LastRequest(std::uint32_t ofd_id) const;
  // The documents the register committed, oldest first (all of them, not only the
  // remembered ones), and how many repeats and conflicts it sent.
  std::vector<TOfdSimDocument> Documents(std::uint32_t ofd_id) const;
  std::uint32_t RepeatCount(std::uint32_t ofd_id) const;
  std::uint32_t ConflictCount(std::uint32_t ofd_id) const;

  struct TBook;  // the state of one register (uOfdSimBook.cpp)

 private:
  struct TAnswerPlan;
  // What becomes of a request that reaches the OFD's books: nothing to remember (not a
  // document), a new document, the repeat of a remembered one, or a conflict with one.
  struct TDocumentFate {
    enum { kNone, kCommit, kRepeat, kConflict } kind = kNone;
    std::string digest;
    std::string known_answer;  // kRepeat
    std::string known_digest;  // kConflict
  };
  void AcceptLoop();
  void Serve(int fd);
  void ServeOne(int fd);
  void Reply(int fd, const TAnswerPlan& plan);
  TAnswerPlan Answer(const std::string& header_bytes, const std::string& body);
  TBook* FindBook(std::uint32_t ofd_id);
  // Applies a request the OFD accepts, unless it repeats or conflicts with a remembered
  // document.
  TDocumentFate Admit(TBook& book, std::uint16_t req_num, const proto::message::TRequest& request,
                      proto::message::TResponse& response);
  // Remembers, counts and journals a document once its answer is encoded.
  void Settle(TBook& book, const ofdsim::TFrameHeader& in, const proto::message::TRequest& request,
              const proto::message::TResponse& response, const std::string& answer,
              const TDocumentFate& fate);
  // The fault for a request of `command` (-1: the request did not decode).
  std::optional<TOfdSimFault> TakeFault(std::uint32_t ofd_id, int command);
  void Log(const std::string& line);

  const TOfdSimOptions options_;
  std::unique_ptr<ofdsim::TLineJournal> journal_;
  TLogSink log_;
  std::uint16_t bound_port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::thread accept_thread_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::uint32_t, std::unique_ptr<TBook>> books_;
  std::map<std::uint32_t, TOfdSimFault> faults_;
  std::optional<TOfdSimFault> global_fault_;
  std::map<int, std::uint32_t> counts_;
  std::uint32_t undecoded_ = 0;
  bool stopping_ = false;
  std::condition_variable stop_cv_;  // wakes delayed answers at Stop
  // Each accepted connection is served on a thread at once, none behind another.
  static constexpr std::chrono::seconds kConnectionIdleLimit{10};
  std::unique_ptr<TTaskThreads> connection_threads_;
  std::vector<int> open_fds_;
};

}  // namespace ordalis
