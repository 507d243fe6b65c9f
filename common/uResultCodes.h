// Result codes, errors that carry them, and the result record of register operations.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ordalis {

// An 8-bit result code; 0 is success. Every code has a named constant after its name.
using TResultCode = std::uint8_t;

constexpr TResultCode rcOk = 0;
constexpr TResultCode rcUnknownResult = 1;
constexpr TResultCode rcInvalidFields = 2;
constexpr TResultCode rcMethodNotFound = 3;
constexpr TResultCode rcMethodExecutionException = 4;
constexpr TResultCode rcInvalidAccessCode = 5;
constexpr TResultCode rcSettingsSaveError = 6;
constexpr TResultCode rcKKMSaveError = 7;
constexpr TResultCode rcKKMReginfoRequestError = 8;
constexpr TResultCode rcInvalidKKMVendorId = 9;
constexpr TResultCode rcKKMDeleteError = 10;
constexpr TResultCode rcAccessCodeIncorrect = 11;
constexpr TResultCode rcAccessCodeAlreadyUsed = 12;
constexpr TResultCode rcOperatorSaveError = 13;
constexpr TResultCode rcOperatorUpdateError = 14;
constexpr TResultCode rcInvalidOperatorCode = 15;
constexpr TResultCode rcOperatorDeleteError = 16;
constexpr TResultCode rcInvalidKKMCredentials = 17;
constexpr TResultCode rcKKMInOfflineModeTooLong = 18;
constexpr TResultCode rcDBError = 19;
constexpr TResultCode rcConnectionError = 20;
constexpr TResultCode rcProtobufSerializationError = 21;
constexpr TResultCode rcSaveError = 22;
constexpr TResultCode rcSendError = 23;
constexpr TResultCode rcReceiveError = 24;
constexpr TResultCode rcKKMVendorIdMismatch = 25;
constexpr TResultCode rcKKMShiftStateIsOpened = 26;
constexpr TResultCode rcKKMStatusIsReadyToUse = 27;
constexpr TResultCode rcProtobufDeserializationError = 28;
constexpr TResultCode rcOperationFailed = 29;
constexpr TResultCode rcForcedOfflineMode = 30;
constexpr TResultCode rcShiftDurationIsTooLong = 31;
constexpr TResultCode rcInvalidShiftNumber = 32;
constexpr TResultCode rcReportNotFound = 33;
constexpr TResultCode rcInvalidReportType = 34;
constexpr TResultCode rcKKMShiftStateIsNotOpened = 35;
constexpr TResultCode rcInvalidLocalDate = 36;
constexpr TResultCode rcOperationNotFound = 37;
constexpr TResultCode rcKKMAddressIsAlreadyInUse = 38;
constexpr TResultCode rcInvalidOperatorRole = 39;
constexpr TResultCode rcKKMOfdIdIsAlreadyInUse = 40;
constexpr TResultCode rcKKMVendorIdIsAlreadyInUse = 41;
constexpr TResultCode rcInvalidToken = 42;
constexpr TResultCode rcTransactionNotFound = 43;
constexpr TResultCode rcItemsListUndefined = 44;
constexpr TResultCode rcItemsListIsEmpty = 45;
constexpr TResultCode rcItemCommodityUndefined = 46;
constexpr TResultCode rcQuantityValueIsNegative = 47;
constexpr TResultCode rcItemDiscountUndefined = 48;
constexpr TResultCode rcItemMarkupUndefined = 49;
constexpr TResultCode rcUnknownItemType = 50;
constexpr TResultCode rcAmountsUndefined = 51;
constexpr TResultCode rcAmountsTotalIsNegative = 52;
constexpr TResultCode rcMoneyValueIsNegative = 53;
constexpr TResultCode rcTotalSumIsNegative = 54;
constexpr TResultCode rcCardSumIsGreaterThanTotal = 55;
constexpr TResultCode rcPaidSumIsNegative = 56;
constexpr TResultCode rcPaidSumIsLessThanTotal = 57;
constexpr TResultCode rcNotEnoughCash = 58;
constexpr TResultCode rcDiscountSumIsGreaterThanTotal = 59;
constexpr TResultCode rcTaxationTypeIsIncorrect = 60;
constexpr TResultCode rcInvalidKKMOfdId = 61;
constexpr TResultCode rcKKMIsBlocked = 62;
constexpr TResultCode rcDiscountSumIsNegative = 63;
constexpr TResultCode rcMarkupSumIsNegative = 64;
constexpr TResultCode rcDiscountAndMarkupAreMutuallyExclusive = 65;
constexpr TResultCode rcOperationInProgress = 66;
constexpr TResultCode rcKKMHasOfflineQueue = 67;
constexpr TResultCode rcKKMLockedDueToValuesConflict = 68;
constexpr TResultCode rcKKMIsBusyTooLong = 69;
constexpr TResultCode rcKKMIsNotInitialized = 70;
constexpr TResultCode rcKKMAccessDenied = 71;
constexpr TResultCode rcKKMInvalidBindings = 72;
constexpr TResultCode rcSourceObjectDeserializationError = 73;
constexpr TResultCode rcKKMShiftIsNotClosed = 76;
constexpr TResultCode rcSameTaxpayerAndCustomer = 77;
constexpr TResultCode rcInvalidOfdUid = 78;
constexpr TResultCode rcMeasureUnitCodeIsEmpty = 81;
constexpr TResultCode rcSectionCodeIsEmpty = 82;
constexpr TResultCode rcInvalidKKMOfd = 83;
constexpr TResultCode rcInvalidOfdResponse = 84;
constexpr TResultCode rcDBErrorDuplicates = 86;
constexpr TResultCode rcItemsTaxesAndTicketTaxesAreMutuallyExclusive = 88;
constexpr TResultCode rcTaxPercentageIsAlreadyPresent = 89;
constexpr TResultCode rcOfdListIsEmpty = 91;
// A retried request's Idempotency-Key was first used with another request body.
constexpr TResultCode rcIdempotencyKeyMismatch = 93;
constexpr TResultCode rcRequestBodyTooLarge = 94;

// Number of entries of ResultCodeNames (codes 0..94).
constexpr int kResultCodeCount = 95;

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
