// The simulated OFD's network side: listening, one thread per connection, reading a
// request frame, answering (or breaking the answer as scripted) and closing.
#include "uOfdSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "uClock.h"
#include "uOfdSimBook.h"
#include "uOfdSimMemory.h"

namespace ordalis {

namespace {

namespace pm = proto::message;

// Result codes of the simulator's own refusals (the register reads any code other than 0,
// 2, 15 and 17 as an invalid OFD answer).
constexpr std::uint32_t kResultInvalidToken = 2;
// Code 1 is not among 0, 2, 15 and 17, so the register reads both refusals sent with it (an
// unknown register, a body that does not decode) as an invalid OFD answer.
constexpr std::uint32_t kResultRefused = 1;  // unknown register, request that does not decode

// A frame larger than this is no request of a register.
constexpr std::uint32_t kMaxFrameSize = 64u << 20;

// Bytes that do not decode as a TResponse: command 1, then a length running past the end.
const std::string kGarbageBody("\x08\x01\x12\x7f\x00\x01", 6);

// Resets the descriptor to -1, so calling this again on the same variable (Stop after a failed
// Start, or Stop twice) does not close a number that may by then belong to another descriptor.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// recv may return fewer bytes than asked, so this loops until n bytes arrive. An orderly close
// (0), an error, or the SO_RCVTIMEO timeout set in Serve returns false; only EINTR is retried. out
// is resized to n first, so after a failure it is only partly filled.
bool ReadExactly(int fd, std::string& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// MSG_NOSIGNAL makes a write to a register that already closed fail with an error instead of
// raising SIGPIPE in the whole process. A send timeout from SO_SNDTIMEO also ends the loop with
// false.
bool WriteAll(int fd, std::string_view data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w > 0) {
      sent += static_cast<std::size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// The suffix appended to the log line of an answer. None gives an empty string, so plain answers
// carry no tag. The return after the switch covers values outside the enum.
const char* BreakName(TOfdSimBreak b) {
  switch (b) {
    case TOfdSimBreak::None:
      return "";
    case TOfdSimBreak::CloseWithoutAnswer:
      return " [closed without answer]";
    case TOfdSimBreak::TruncatedFrame:
      return " [truncated frame]";
    case TOfdSimBreak::ShortHeaderSize:
      return " [header size below 18]";
    case TOfdSimBreak::Garbage:
      return " [garbage body]";
    case TOfdSimBreak::OversizedHeader:
      return " [oversized header]";
    case TOfdSimBreak::Trickle:
      return " [trickled]";
    case TOfdSimBreak::CommitAndDrop:
      return " [committed, answer dropped]";
  }
  return "";
}

// Breakages that still let the document through: its answer is built and kept.
bool Commits(TOfdSimBreak b) {
  // Every other breakage keeps Answer from calling Admit, so the book stays as it was.
  return b == TOfdSimBreak::None || b == TOfdSimBreak::Trickle || b == TOfdSimBreak::CommitAndDrop;
}

// Each ad becomes one ticket_ads block with its field 1 marked present. The service part and field
// 6 of the response are marked present only when there is at least one ad, so an answer without
// ads leaves those flags untouched.
void AddAds(pm::TResponse& response, const std::vector<TOfdSimAd>& ads) {
  for (const TOfdSimAd& ad : ads) {
    proto::common::TTicketAd& block = response.service.ticket_ads.emplace_back();
    block.info.set_type(static_cast<proto::common::TTicketAdTypeEnum>(ad.type));
    block.info.set_version(ad.version);
    block.SetFieldHasValue(1, true);
    block.set_text(ad.text);
  }
  if (!ads.empty()) {
    response.service.SetFieldHasValue(1, true);
    response.SetFieldHasValue(6, true);
  }
}

}  // namespace

// Answer builds it while holding mutex_. ServeOne and Reply carry it out afterwards, so the delay
// and trickle waits release mutex_ while they wait.
struct TOfdSimulator::TAnswerPlan {
  std::string frame;  // the whole answer as it should be
  TOfdSimBreak breakage = TOfdSimBreak::None;
  int delay_ms = 0;
  int trickle_ms = 0;
  std::uint32_t oversized_size = 0;
  // Logged before the answer goes out, even when Stop cancels a delayed answer.
  std::string log_line;
};

// journal_ is declared after options_, so it is built from the already moved-in options_ rather
// than from the moved-from parameter. Each configured register gets its book before any request
// can arrive.
TOfdSimulator::TOfdSimulator(TOfdSimOptions options)
    : options_(std::move(options)),
      journal_(std::make_unique<ofdsim::TLineJournal>(options_.journal_file)) {
  for (const TOfdSimRegister& reg : options_.registers)
    books_[reg.ofd_id] = std::make_unique<TBook>(reg);
}

// Stop returns at once when Start never ran, because accept_thread_ is then not joinable.
TOfdSimulator::~TOfdSimulator() { Stop(); }

void TOfdSimulator::SetLogSink(TLogSink sink) { log_ = std::move(sink); }

// The static mutex is shared by every simulator in the process and serialises sink calls from
// connection threads. log_ is read without it, so the sink has to be set before Start.
void TOfdSimulator::Log(const std::string& line) {
  static std::mutex log_mutex;
  if (!log_) return;
  std::lock_guard<std::mutex> lock(log_mutex);
  log_(line);
}

void TOfdSimulator::Start() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose one; getsockname below reads back the port actually bound.
  addr.sin_port = htons(options_.port);
  if (::inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("OFD simulator: not an IPv4 address: " + options_.host);

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0) {
    const int err = errno;
    CloseFd(listen_fd_);
    throw std::system_error(
        err, std::generic_category(),
        "OFD simulator: cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port_ = ntohs(addr.sin_port);
  // AcceptLoop polls the read end of this pipe, so a byte written by Stop wakes it from an
  // otherwise endless poll.
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    const int err = errno;
    CloseFd(listen_fd_);
    throw std::system_error(err, std::generic_category(), "pipe");
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared so that a Start after a Stop serves normally again.
    stopping_ = false;
  }
  connection_threads_ = std::make_unique<TTaskThreads>(kConnectionIdleLimit);
  // Started last, so the socket, pipe and thread pool it uses already exist.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

void TOfdSimulator::Stop() {
  // After the join below the thread is no longer joinable, which makes repeated calls return here.
  if (!accept_thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Delayed and trickling answers wait on stop_cv_ with this flag as their predicate, so they
    // give up at once.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  const char wake = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &wake, 1);
  // Joined before the open connections are shut down, so no new descriptor can be added to
  // open_fds_ after the loop below.
  accept_thread_.join();

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Shutting the sockets makes blocked recv and send calls return, so connection threads stop
    // waiting on the register.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // A connection accepted just before is served too: it is shut down, so it ends at once.
  connection_threads_.reset();
  // The listening socket is closed only now; connections still waiting in its backlog are dropped
  // with it.
  CloseFd(listen_fd_);
  CloseFd(wake_pipe_[0]);
  CloseFd(wake_pipe_[1]);
}

void TOfdSimulator::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    // The timeout is infinite; only the wake pipe or a new connection ends the wait. Any poll
    // error other than EINTR ends the loop.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe stops accepting, even when a connection is also pending.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for example of a client that already left, is ignored.
    if (fd < 0) continue;

    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Registered before the task is queued, so a Stop that comes before Serve runs still shuts
      // this socket down.
      open_fds_.push_back(fd);
    }
    connection_threads_->Enqueue([this, fd] { Serve(fd); });
  }
}

void TOfdSimulator::Serve(int fd) {
  // Splits the millisecond limit into seconds and microseconds: 10000 gives {10, 0}, and 1500
  // gives {1, 500000}.
  timeval tv{options_.io_timeout_ms / 1000, (options_.io_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // An exception is logged and the connection is still removed and closed below.
  try {
    ServeOne(fd);
  } catch (const std::exception& e) {
    Log(Now().FormatLog() + " connection dropped: " + e.what());
  }
  // Holding mutex_ while erasing and closing keeps Stop's shutdown loop from reaching a descriptor
  // that is already closed and possibly reused.
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase(open_fds_, fd);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void TOfdSimulator::ServeOne(int fd) {
  std::string header;
  std::string body;
  // A register that closes before sending a whole header gets no log line.
  if (!ReadExactly(fd, header, ofdsim::kFrameHeaderSize)) return;
  const ofdsim::TFrameHeader h = ofdsim::DecodeFrameHeader(header);
  const std::string who = Now().FormatLog() + " kkm " + std::to_string(h.ofd_id);
  // The size field counts the header as well. A size smaller than the header, or above 64 MiB, is
  // refused before any body is read.
  if (h.size < ofdsim::kFrameHeaderSize || h.size > kMaxFrameSize) {
    Log(who + ": bad frame size " + std::to_string(h.size) + ", closed");
    return;
  }
  if (!ReadExactly(fd, body, h.size - ofdsim::kFrameHeaderSize)) {
    Log(who + ": request cut short, closed");
    return;
  }
  // Answer commits the document before any delay, so a delayed answer that Stop cancels still
  // leaves the document committed.
  const TAnswerPlan plan = Answer(header, body);
  bool go = true;
  if (plan.delay_ms > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for with a predicate returns true when stopping_ became true, which cancels the reply.
    // It returns false after the full delay.
    go = !stop_cv_.wait_for(lock, std::chrono::milliseconds(plan.delay_ms),
                            [this] { return stopping_; });
  }
  Log(plan.log_line);
  if (go) Reply(fd, plan);
}

void TOfdSimulator::Reply(int fd, const TAnswerPlan& plan) {
  const std::size_t hs = ofdsim::kFrameHeaderSize;
  switch (plan.breakage) {
    case TOfdSimBreak::None:
      WriteAll(fd, plan.frame);
      break;
    case TOfdSimBreak::CloseWithoutAnswer:
      break;
    case TOfdSimBreak::TruncatedFrame:
      // The header still announces the full size, but only half of the body follows. For example,
      // a 100-byte body sends the header and 50 bytes.
      WriteAll(fd, std::string_view(plan.frame).substr(0, hs + (plan.frame.size() - hs) / 2));
      break;
    case TOfdSimBreak::ShortHeaderSize: {
      // The real header is decoded to keep its register id, request number and token; only the
      // size is changed.
      ofdsim::TFrameHeader out = ofdsim::DecodeFrameHeader(plan.frame);
      out.size = 10;
      WriteAll(fd, ofdsim::EncodeFrameHeader(out));
      break;
    }
    case TOfdSimBreak::Garbage:
      // The garbage body goes out under the fields of the real header.
      WriteAll(fd, ofdsim::BuildFrame(ofdsim::DecodeFrameHeader(plan.frame), kGarbageBody));
      break;
    case TOfdSimBreak::OversizedHeader: {
      ofdsim::TFrameHeader out = ofdsim::DecodeFrameHeader(plan.frame);
      out.size = plan.oversized_size;
      WriteAll(fd, ofdsim::EncodeFrameHeader(out));
      break;
    }
    case TOfdSimBreak::Trickle:
      // Each byte is followed by a wait of trickle_ms. Stop, or a failed send, ends the trickle
      // early.
      for (char byte : plan.frame) {
        if (!WriteAll(fd, std::string_view(&byte, 1))) return;  // the register gave up
        std::unique_lock<std::mutex> lock(mutex_);
        if (stop_cv_.wait_for(lock, std::chrono::milliseconds(plan.trickle_ms),
                              [this] { return stopping_; }))
          return;
      }
      break;
    // Nothing is written. The document was already committed and remembered in Answer.
    case TOfdSimBreak::CommitAndDrop:
      break;
  }
}

// Called with mutex_ held. An unknown id gets a book with default data, unless
// known_registers_only is set; it then gets nullptr and a refusal.
TOfdSimulator::TBook* TOfdSimulator::FindBook(std::uint32_t ofd_id) {
  auto it = books_.find(ofd_id);
  if (it != books_.end()) return it->second.get();
  if (options_.known_registers_only) return nullptr;
  return books_.emplace(ofd_id, std::make_unique<TBook>(DefaultOfdSimRegister(ofd_id)))
      .first->second.get();
}

std::optional<TOfdSimFault> TOfdSimulator::TakeFault(std::uint32_t ofd_id, int command) {
  auto applies = [command](const TOfdSimFault& f) {
    // times 0 means the fault is used up. A negative times is never decremented, so it applies
    // without end. An undecoded request (-1) matches only faults with no only_command.
    return f.times != 0 && (f.only_command < 0 || f.only_command == command);
  };
  auto take = [](TOfdSimFault& f) {
    TOfdSimFault copy = f;
    // The copy is taken before the decrement. For example, times 2 applies to two requests, and
    // the second copy still shows 1.
    if (f.times > 0) --f.times;
    return copy;
  };
  auto it = faults_.find(ofd_id);
  // The global fault is tried whenever the register's own fault is missing, used up, or meant for
  // another command.
  if (it != faults_.end() && applies(it->second)) return take(it->second);
  if (global_fault_ && applies(*global_fault_)) return take(*global_fault_);
  return std::nullopt;
}

TOfdSimulator::TAnswerPlan TOfdSimulator::Answer(const std::string& header_bytes,
                                                 const std::string& body) {
  const ofdsim::TFrameHeader in = ofdsim::DecodeFrameHeader(header_bytes);
  TAnswerPlan plan;
  pm::TRequest request;
  pm::TResponse response;
  std::uint32_t code = 0;
  std::string text = "ok";

  // Held for the whole plan: books, faults and counts change together for each request.
  std::lock_guard<std::mutex> lock(mutex_);
  // Looked up before decoding, so an undecodable body from a new id still creates its default
  // book.
  TBook* book = FindBook(in.ofd_id);
  bool decoded = false;
  try {
    request.LoadFromBytes(body);
    decoded = true;
  } catch (const std::exception& e) {
    ++undecoded_;
    code = kResultRefused;
    text = std::string("Protocol error: ") + e.what();
  }
  const std::optional<TOfdSimFault> fault =
      TakeFault(in.ofd_id, decoded ? static_cast<int>(request.command) : -1);
  if (fault) {
    plan.breakage = fault->breakage;
    plan.delay_ms = fault->delay_ms;
    plan.trickle_ms = fault->trickle_ms;
    plan.oversized_size = fault->oversized_size;
  }
  if (decoded) {
    ++counts_[request.command];
    if (book) {
      ++book->counts[request.command];
      book->last = TOfdSimReceived{in, request};
    }
  }
  response.set_command(decoded ? request.command : pm::COMMAND_SYSTEM);

  std::vector<TOfdSimAd> ads;
  if (book) {
    ads = book->data.ticket_ads;
    // A book whose token is 0 adopts the first token it sees, so the token check below passes for
    // that request.
    if (book->data.token == 0) book->data.token = in.token;
  }
  // The order decides the outcome. A scripted result code wins over the token check, and the token
  // check wins over the refusal of re-sent documents. Only breakages that commit reach Admit.
  TDocumentFate fate;
  if (!decoded) {
    // code and text set above
  } else if (!book) {
    code = kResultRefused;
    text = "unknown register";
  } else if (fault && fault->result_code != 0) {
    code = fault->result_code;
    text = fault->result_text;
    ads.insert(ads.end(), fault->ticket_ads.begin(), fault->ticket_ads.end());
  } else if (options_.check_tokens && in.token != book->data.token) {
    code = kResultInvalidToken;
    text = "invalid token";
  } else if (fault && fault->resend_result_code != 0 && ofdsim::IsResend(request)) {
    code = fault->resend_result_code;
    text = fault->resend_result_text;
  } else if (Commits(plan.breakage)) {
    fate = Admit(*book, in.req_num, request, response);
    if (fate.kind == TDocumentFate::kConflict) {
      code = kOfdSimConflictCode;
      text = "request number " + std::to_string(in.req_num) + " belongs to another document";
    }
  }

  std::string answer;
  // A repeat sends back the remembered bytes unchanged. response is reloaded from them, so the log
  // line shows the remembered result.
  if (fate.kind == TDocumentFate::kRepeat) {
    answer = fate.known_answer;
    response = pm::TResponse();
    response.LoadFromBytes(answer);
  } else {
    // A conflict also ends up here: Admit applied nothing, so the response carries only
    // kOfdSimConflictCode and its text.
    response.result.set_result_code(code);
    response.result.set_result_text(text);
    response.SetFieldHasValue(2, true);
    AddAds(response, ads);
  }
  const bool mangled = decoded && fault && (fault->answer_command >= 0 || fault->drop_part);
  // Copies the request's register id and request number into the answer's header.
  ofdsim::TFrameHeader out = in;
  out.app_code = ofdsim::kFrameAppCode;
  out.version = ofdsim::kFrameVersion;
  if (book) out.token = book->data.token;
  if (book && fault && fault->new_token != 0) {
    out.token = fault->new_token;
    // A token handed out in an answer the register cannot take is not the OFD's either.
    const bool whole =
        plan.breakage == TOfdSimBreak::None || plan.breakage == TOfdSimBreak::Trickle;
    // For example, a new token with TruncatedFrame goes out in the header, but the book keeps the
    // old one.
    if (whole && !mangled) book->data.token = fault->new_token;
  }
  try {
    // Settle stores this proper encoding before any mangling, so a later repeat gets the correct
    // answer and not the mangled one.
    if (answer.empty()) answer = response.SaveToBytes();
    if (book) Settle(*book, in, request, response, answer, fate);
    if (mangled) {
      pm::TResponse sent = response;
      if (fault->answer_command >= 0)
        sent.set_command(static_cast<pm::TCommandTypeEnum>(fault->answer_command));
      if (fault->drop_part) {
        sent.SetFieldHasValue(3, false);
        sent.SetFieldHasValue(4, false);
      }
      answer = sent.SaveToBytes();
    }
    plan.frame = ofdsim::BuildFrame(out, answer);
  } catch (const std::exception& e) {
    // Nothing is sent when the answer cannot be encoded; the reason goes only into the log text.
    plan.breakage = TOfdSimBreak::CloseWithoutAnswer;
    text += std::string(" (answer not encoded: ") + e.what() + ")";
  }

  plan.log_line = Now().FormatLog() + " kkm " + std::to_string(in.ofd_id) + " req " +
                  std::to_string(in.req_num) + " " +
                  (decoded ? pm::GetCommandTypeName(request.command) : "UNDECODED") + " -> [" +
                  std::to_string(response.result.result_code) + "] " + response.result.result_text +
                  BreakName(plan.breakage);
  if (fate.kind == TDocumentFate::kRepeat) plan.log_line += " [repeat]";
  if (fault && fault->answer_command >= 0)
    plan.log_line += " [answered as command " + std::to_string(fault->answer_command) + "]";
  if (fault && fault->drop_part) plan.log_line += " [part left out]";
  if (plan.delay_ms > 0) plan.log_line += " [delayed " + std::to_string(plan.delay_ms) + " ms]";
  return plan;
}

TOfdSimulator::TDocumentFate TOfdSimulator::Admit(TBook& book, std::uint16_t req_num,
                                                  const pm::TRequest& request,
                                                  pm::TResponse& response) {
  TDocumentFate fate;
  // Requests that are not documents are applied every time and never remembered; their fate stays
  // kNone.
  if (!ofdsim::IsDocumentCommand(request.command)) {
    book.Apply(request, response, options_.consumer_address);
    return fate;
  }
  fate.digest = ofdsim::DocumentDigest(request);
  const ofdsim::TDocumentMemory::TEntry* known = book.memory.Find(req_num);
  // A number not remembered, including one forgotten beyond kCapacity, is committed as new.
  if (known == nullptr) {
    fate.kind = TDocumentFate::kCommit;
    book.Apply(request, response, options_.consumer_address);
  } else if (known->digest == fate.digest) {
    fate.kind = TDocumentFate::kRepeat;
    fate.known_answer = known->answer;
  } else {
    fate.kind = TDocumentFate::kConflict;
    fate.known_digest = known->digest;
  }
  return fate;
}

void TOfdSimulator::Settle(TBook& book, const ofdsim::TFrameHeader& in, const pm::TRequest& request,
                           const pm::TResponse& response, const std::string& answer,
                           const TDocumentFate& fate) {
  // Non-documents, and requests that never reached Admit, are neither remembered nor journaled.
  if (fate.kind == TDocumentFate::kNone) return;
  TOfdSimDocument document = ofdsim::DocumentOf(in.req_num, request, book.data.shift_number);
  document.digest = fate.digest;
  // Field 3 is read only when present, so documents without it keep an empty fiscal_number.
  if (response.GetFieldHasValue(3)) document.fiscal_number = response.ticket.ticket_number;
  const std::uint32_t code = response.result.result_code;
  switch (fate.kind) {
    case TDocumentFate::kCommit:
      // memory forgets beyond kCapacity, but committed keeps every document, which Documents
      // returns.
      book.memory.Remember(in.req_num, {fate.digest, answer});
      book.committed.push_back(document);
      journal_->Write("commit", in.ofd_id, document, code);
      break;
    case TDocumentFate::kRepeat:
      ++book.repeats;
      journal_->Write("repeat", in.ofd_id, document, code);
      break;
    case TDocumentFate::kConflict:
      ++book.conflicts;
      journal_->Write("conflict", in.ofd_id, document, code, fate.known_digest);
      break;
    case TDocumentFate::kNone:
      break;
  }
}

void TOfdSimulator::SetRegister(const TOfdSimRegister& reg) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the book also resets its remembered documents, counts and token.
  books_[reg.ofd_id] = std::make_unique<TBook>(reg);
}

// Unlike FindBook, this never creates a book for an unknown id.
std::optional<TOfdSimRegisterState> TOfdSimulator::GetRegister(std::uint32_t ofd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = books_.find(ofd_id);
  if (it == books_.end()) return std::nullopt;
  return it->second->State();
}

void TOfdSimulator::SetFault(std::uint32_t ofd_id, const TOfdSimFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces any earlier fault of the register, together with its remaining times.
  faults_[ofd_id] = fault;
}

void TOfdSimulator::SetGlobalFault(const TOfdSimFault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  global_fault_ = fault;
}

void TOfdSimulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  global_fault_.reset();
}

// Counts only decoded requests; undecoded ones are counted by UndecodedCount.
std::uint32_t TOfdSimulator::RequestCount(int command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counts_.find(command);
  return it == counts_.end() ? 0 : it->second;
}

std::uint32_t TOfdSimulator::RequestCount(std::uint32_t ofd_id, int command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto book = books_.find(ofd_id);
  if (book == books_.end()) return 0;
  auto it = book->second->counts.find(command);
  return it == book->second->counts.end() ? 0 : it->second;
}

std::uint32_t TOfdSimulator::UndecodedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return undecoded_;
}

std::optional<TOfdSimReceived> TOfdSimulator::LastRequest(std::uint32_t ofd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = books_.find(ofd_id);
  if (it == books_.end()) return std::nullopt;
  return it->second->last;
}

// Returns a copy taken under the lock, so the caller can read it while requests continue.
std::vector<TOfdSimDocument> TOfdSimulator::Documents(std::uint32_t ofd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = books_.find(ofd_id);
  if (it == books_.end()) return {};
  return it->second->committed;
}

std::uint32_t TOfdSimulator::RepeatCount(std::uint32_t ofd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = books_.find(ofd_id);
  return it == books_.end() ? 0 : it->second->repeats;
}

std::uint32_t TOfdSimulator::ConflictCount(std::uint32_t ofd_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = books_.find(ofd_id);
  return it == books_.end() ? 0 : it->second->conflicts;
}

}  // namespace ordalis
