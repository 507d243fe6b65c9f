// The simulated OFD's memory of committed documents and its line journal.
#include "uOfdSimMemory.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "uClock.h"

namespace ordalis::ofdsim {

namespace {

namespace pm = proto::message;

constexpr int kServiceField = 6;         // TRequest.service
constexpr int kPrintedTicketField = 12;  // TTicketRequest.printed_ticket

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; any other result throws.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, lowercase, giving 64 characters for SHA-256.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

bool IsDocumentCommand(int command) {
  return command == pm::COMMAND_TICKET || command == pm::COMMAND_MONEY_PLACEMENT ||
         command == pm::COMMAND_CLOSE_SHIFT || command == pm::COMMAND_REPORT;
}

bool IsResend(const pm::TRequest& request) {
  const auto& service = request.service;
  // A request is a resend only if service, its offline period and that period's begin time are all
  // present.
  if (!request.GetFieldHasValue(kServiceField) || !service.GetFieldHasValue(4) ||
      !service.offline_period.GetFieldHasValue(1))
    return false;
  try {
    // The begin time must be later than 1970-01-01, so a zero or epoch begin time does not mark a
    // resend.
    return service.offline_period.begin_time.ToDateTime() > TDateTime::FromParts(1970, 1, 1);
  } catch (const std::exception&) {
    // A begin time that is not a date means there is no offline period, so the request is not a
    // resend.
    return false;  // not a date: no offline period to speak of
  }
}

std::string DocumentDigest(const pm::TRequest& request) {
  // Works on a copy so the caller's request is left unchanged.
  pm::TRequest copy = request;
  // Service data and the offline markers are cleared before hashing, so the same document gives
  // one digest whether it went online or was resent offline.
  copy.SetFieldHasValue(kServiceField, false);
  // What the register notes on a document that went offline after it was sent: the offline
  // number, the number and link it answered with, and the offline flags.
  copy.ticket.SetFieldHasValue(10, false);  // offline_ticket_number
  copy.ticket.SetFieldHasValue(11, false);  // printed_document_number_old
  copy.ticket.SetFieldHasValue(kPrintedTicketField, false);
  copy.money_placement.set_is_offline(false);
  copy.money_placement.SetFieldHasValue(4, false);
  copy.report.set_is_offline(false);
  copy.report.SetFieldHasValue(3, false);
  copy.close_shift.set_is_offline(false);
  copy.close_shift.SetFieldHasValue(2, false);
  // The digest covers the serialized bytes of the trimmed copy.
  return Sha256Hex(copy.SaveToBytes());
}

TOfdSimDocument DocumentOf(std::uint16_t req_num, const pm::TRequest& request,
                           std::uint32_t current_shift) {
  TOfdSimDocument d;
  d.req_num = req_num;
  d.command = request.command;
  // current_shift is used unless the request carries its own shift number; document_number is set
  // only when present.
  d.shift_number = current_shift;
  auto take = [&](const proto::TAbstractProtoBufClass& part, int shift_field, std::uint32_t shift,
                  int document_field, std::uint64_t document) {
    if (part.GetFieldHasValue(shift_field)) d.shift_number = shift;
    if (part.GetFieldHasValue(document_field)) d.document_number = document;
  };
  switch (request.command) {
    case pm::COMMAND_TICKET:
      take(request.ticket, 14, request.ticket.fr_shift_number, 15,
           request.ticket.shift_document_number);
      break;
    case pm::COMMAND_MONEY_PLACEMENT:
      take(request.money_placement, 5, request.money_placement.fr_shift_number, 6,
           request.money_placement.printed_document_number);
      break;
    case pm::COMMAND_CLOSE_SHIFT:
      take(request.close_shift, 3, request.close_shift.fr_shift_number, 7,
           request.close_shift.printed_document_number);
      break;
    case pm::COMMAND_REPORT:
      // A report takes its shift only from its embedded zx_report; it has no document number.
      if (request.report.GetFieldHasValue(4))
        d.shift_number = request.report.zx_report.shift_number;
      break;
    default:
      break;
  }
  return d;
}

const TDocumentMemory::TEntry* TDocumentMemory::Find(std::uint16_t req_num) const {
  auto it = by_number_.find(req_num);
  return it == by_number_.end() ? nullptr : &it->second;
}

void TDocumentMemory::Remember(std::uint16_t req_num, TEntry entry) {
  // A number comes back only after it was forgotten or as a repeat, which is never
  // remembered again; drop a stale place in the order all the same.
  if (by_number_.erase(req_num) > 0) std::erase(order_, req_num);
  by_number_.emplace(req_num, std::move(entry));
  order_.push_back(req_num);
  // Beyond kCapacity entries, the oldest remembered numbers are forgotten first.
  while (order_.size() > kCapacity) {
    by_number_.erase(order_.front());
    order_.pop_front();
  }
}

TLineJournal::TLineJournal(const std::string& path) {
  // With an empty path no file is opened, and Write does nothing.
  if (path.empty()) return;
  // Append mode keeps the lines of earlier runs.
  file_ = std::fopen(path.c_str(), "a");
  if (file_ == nullptr)
    throw std::runtime_error("cannot open the journal " + path + ": " + std::strerror(errno));
}

TLineJournal::~TLineJournal() {
  if (file_ != nullptr) std::fclose(file_);
}

void TLineJournal::Write(const char* event, std::uint32_t ofd_id, const TOfdSimDocument& document,
                         std::uint32_t result_code, const std::string& known_digest) {
  if (file_ == nullptr) return;
  nlohmann::ordered_json j;
  j["time"] = Now().FormatLog();
  j["event"] = event;
  j["ofd_id"] = ofd_id;
  j["req_num"] = document.req_num;
  j["command"] = document.command;
  j["shift_number"] = document.shift_number;
  // A missing document number is written as JSON null.
  j["document_number"] = document.document_number
                             ? nlohmann::ordered_json(*document.document_number)
                             : nlohmann::ordered_json(nullptr);
  j["fiscal_number"] = document.fiscal_number;
  j["digest"] = document.digest;
  // known_digest appears only when the caller passes one.
  if (!known_digest.empty()) j["known_digest"] = known_digest;
  j["result_code"] = result_code;
  const std::string line = j.dump() + "\n";
  // The line is built outside the lock; only the write and flush are serialized, so lines from
  // different threads never interleave.
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  // Each line is flushed at once, so the journal is up to date when the process is stopped.
  std::fflush(file_);
}

}  // namespace ordalis::ofdsim
