// Result codes, errors that carry them, and the result record of register operations.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ordalis {

// An 8-bit result code; 0 is success. Codes that the code refers to by meaning have a
// named constant below; the rest are only reached through their number.
using TResultCode = std::uint8_t;

constexpr TResultCode rcOk = 0;
constexpr TResultCode rcUnknownResult = 1;
constexpr TResultCode rcInvalidFields = 2;
constexpr TResultCode rcMethodNotFound = 3;
constexpr TResultCode rcMethodExecutionException = 4;
constexpr TResultCode rcInvalidAccessCode = 5;
constexpr TResultCode rcKKMDeleteError = 10;
constexpr TResultCode rcAccessCodeIncorrect = 11;
constexpr TResultCode rcAccessCodeAlreadyUsed = 12;
constexpr TResultCode rcOperatorSaveError = 13;
constexpr TResultCode rcOperatorUpdateError = 14;
constexpr TResultCode rcInvalidOperatorCode = 15;
constexpr TResultCode rcOperatorDeleteError = 16;
constexpr TResultCode rcInvalidKKMCredentials = 17;
constexpr TResultCode rcDBError = 19;
constexpr TResultCode rcConnectionError = 20;
constexpr TResultCode rcProtobufSerializationError = 21;
constexpr TResultCode rcProtobufDeserializationError = 28;
constexpr TResultCode rcOperationFailed = 29;
constexpr TResultCode rcInvalidLocalDate = 36;
constexpr TResultCode rcMoneyValueIsNegative = 53;
constexpr TResultCode rcInvalidKKMOfdId = 61;
constexpr TResultCode rcKKMIsBlocked = 62;
constexpr TResultCode rcKKMHasOfflineQueue = 67;
constexpr TResultCode rcKKMLockedDueToValuesConflict = 68;
constexpr TResultCode rcKKMIsBusyTooLong = 69;
constexpr TResultCode rcKKMAccessDenied = 71;
constexpr TResultCode rcKKMInvalidBindings = 72;
constexpr TResultCode rcSourceObjectDeserializationError = 73;
constexpr TResultCode rcKKMShiftIsNotClosed = 76;
constexpr TResultCode rcInvalidOfdUid = 78;
constexpr TResultCode rcOfdListIsEmpty = 91;

// Number of entries of ResultCodeNames (codes 0..92).
constexpr int kResultCodeCount = 93;

// The constant name table, indexed by code. Read-only, shared by all threads.
extern const char* const ResultCodeNames[kResultCodeCount];

// Name of a code for a response: the table entry, or "unknown_error: %d" outside the table.
std::string ResultCodeName(int code);

// The error that aborts an operation with a result code and an optional message.
// The HTTP front end turns it into the response envelope; a code of 0 or outside the
// table is reported there as code 4.
class EOrdalisError : public std::runtime_error {
 public:
  explicit EOrdalisError(int code, const std::string& message = std::string())
      : std::runtime_error(message), code_(code), has_message_(!message.empty()) {}
  int Code() const noexcept { return code_; }
  bool HasMessage() const noexcept { return has_message_; }
  // The message when there is one; else the table name of the code when inside the
  // table; else the empty text.
  std::string Text() const;

 private:
  int code_;
  bool has_message_;
};

// The class name that log lines print for a caught error, e.g. "EOrdalisError".
std::string ErrorClassName(const std::exception& e);

// Result of a register operation, returned by value; never serialised to JSON.
struct TResultRecord {
  TResultCode ResultCode = rcOk;
  std::string ResultText;            // ResultCodeNames[ResultCode] when set by the service
  std::uint8_t OFDResultCode = 255;  // 255 while no OFD reply has been decoded
  std::string OFDResultText;

  static TResultRecord Make(TResultCode code) {
    TResultRecord r;
    r.ResultCode = code;
    r.ResultText = ResultCodeName(code);
    return r;
  }
  bool Ok() const { return ResultCode == rcOk; }
};

}  // namespace ordalis
