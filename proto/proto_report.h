// Package proto.report: shift reports (TZXReport), the X/Z report request, the shift
// closing and the cash deposit or withdrawal, and the OFD's report answer. Every repeated
// field of this package drops an element that fails to decode and goes on with the rest.
#pragma once

#include <cstdint>

#include "proto_common.h"

namespace proto::report {

using ::proto::common::TDateTime;
using ::proto::common::TMoney;
using ::proto::common::TOperationTypeEnum;
using ::proto::common::TOperator;
using ::proto::common::TPaymentTypeEnum;

// The direction of a cash movement. TMoneyPlacementRequest uses it for one operation, and
// TMoneyPlacement uses it for the shift's totals per direction.
enum TMoneyPlacementEnum : std::uint8_t {
  MONEY_PLACEMENT_DEPOSIT = 0,
  MONEY_PLACEMENT_WITHDRAWAL = 1,
};

// Z is value 0 and X is value 1. All four kinds share the same TReportRequest and TReportResponse
// types.
enum TReportTypeEnum : std::uint8_t {
  REPORT_Z = 0,
  REPORT_X = 1,
  REPORT_SECTIONS = 2,
  REPORT_OPERATORS = 3,
};

// Count and sum per operation type.
#define ORDALIS_PROTO_FIELDS_TOperation(X)       \
  X(1, operation, Enum, Req, TOperationTypeEnum) \
  X(2, count, UInt32, Req, _)                    \
  X(3, sum, Message, Req, TMoney)
// Serves for section, overall, discount, markup, total and annulled figures alike. The sum is a
// TMoney and so never negative; the direction comes from operation. For example, a SELL_RETURN of
// 10.00 is operation 3 with bills 10, coins 0.
class TOperation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TOperation, ORDALIS_PROTO_FIELDS_TOperation)
};

#define ORDALIS_PROTO_FIELDS_TSection(X) \
  X(1, section_code, String, Req, _)     \
  X(2, operations, Array, Rep, TOperation)
// A section is named by a string code, and its figures are a TOperation array shaped like the
// report-wide operations.
class TSection final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TSection, ORDALIS_PROTO_FIELDS_TSection)
};

// turnover and sum are required amounts for one operation type under a tax rate, while
// turnover_without_tax is optional.
#define ORDALIS_PROTO_FIELDS_TTaxOperation(X)    \
  X(1, operation, Enum, Req, TOperationTypeEnum) \
  X(2, turnover, Message, Req, TMoney)           \
  X(3, sum, Message, Req, TMoney)                \
  X(4, turnover_without_tax, Message, Opt, TMoney)
class TTaxOperation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTaxOperation, ORDALIS_PROTO_FIELDS_TTaxOperation)
};

// Turnover and tax per tax rate; percent in thousandths of a percent.
#define ORDALIS_PROTO_FIELDS_report_TTax(X) \
  X(1, tax_type, Enum, Req, std::uint8_t)   \
  X(2, percent, UInt32, Req, _)             \
  X(3, operations, Array, Rep, TTaxOperation)
// With percent in thousandths of a percent, a 12% rate is sent as 12000 and 0.5% as 500. tax_type
// is a raw one-byte value rather than a named enumeration.
class TTax final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTax, ORDALIS_PROTO_FIELDS_report_TTax)
};

#define ORDALIS_PROTO_FIELDS_TNonNullableSum(X)  \
  X(1, operation, Enum, Req, TOperationTypeEnum) \
  X(2, sum, Message, Req, TMoney)
// An operation type with its amount. TZXReport uses this type for both
// start_shift_non_nullable_sums and non_nullable_sums.
class TNonNullableSum final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TNonNullableSum, ORDALIS_PROTO_FIELDS_TNonNullableSum)
};

#define ORDALIS_PROTO_FIELDS_report_TPayment(X) \
  X(1, payment, Enum, Req, TPaymentTypeEnum)    \
  X(2, sum, Message, Req, TMoney)               \
  X(3, count, UInt32, Opt, _)
// payment selects one of the five TPaymentTypeEnum kinds. count is optional, unlike the sum.
class TPayment final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TPayment, ORDALIS_PROTO_FIELDS_report_TPayment)
};

// Receipt statistics per operation type.
#define ORDALIS_PROTO_FIELDS_TTicketOperation(X) \
  X(1, operation, Enum, Req, TOperationTypeEnum) \
  X(2, tickets_total_count, UInt32, Req, _)      \
  X(3, tickets_count, UInt32, Req, _)            \
  X(4, tickets_sum, Message, Req, TMoney)        \
  X(5, payments, Array, Rep, TPayment)           \
  X(6, offline_count, UInt32, Opt, _)            \
  X(7, discount_sum, Message, Opt, TMoney)       \
  X(8, markup_sum, Message, Opt, TMoney)         \
  X(9, change_sum, Message, Opt, TMoney)
// tickets_total_count and tickets_count are separate required counters, and tickets_sum is a
// required amount. payments breaks the figures down by TPayment, and the discount, markup and
// change amounts are optional.
class TTicketOperation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTicketOperation, ORDALIS_PROTO_FIELDS_TTicketOperation)
};

// Deposits or withdrawals of the shift.
#define ORDALIS_PROTO_FIELDS_TMoneyPlacement(X)   \
  X(1, operation, Enum, Req, TMoneyPlacementEnum) \
  X(2, operations_total_count, UInt32, Req, _)    \
  X(3, operations_count, UInt32, Req, _)          \
  X(4, operations_sum, Message, Req, TMoney)      \
  X(5, offline_count, UInt32, Opt, _)
// Has the same shape as TTicketOperation's counters, keyed by TMoneyPlacementEnum instead of
// operation type, with no payment breakdown.
class TMoneyPlacement final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TMoneyPlacement, ORDALIS_PROTO_FIELDS_TMoneyPlacement)
};

#define ORDALIS_PROTO_FIELDS_TAnnulledTickets(X)     \
  X(1, annulled_tickets_total_count, UInt32, Req, _) \
  X(2, annulled_tickets_count, UInt32, Req, _)       \
  X(3, annulled_operations, Array, Rep, TOperation)
// Holds two required counters and the annulled amounts per operation type as TOperation entries.
// In TZXReport this whole block is optional.
class TAnnulledTickets final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TAnnulledTickets, ORDALIS_PROTO_FIELDS_TAnnulledTickets)
};

// Shift revenue: the absolute value and its sign.
#define ORDALIS_PROTO_FIELDS_TRevenue(X) \
  X(1, sum, Message, Req, TMoney)        \
  X(2, is_negative, Bool, Req, _)
// TMoney cannot hold a negative amount (FromCurrency raises error 53), so a negative revenue
// travels as its absolute value with is_negative set. sum.ToCurrency(is_negative) restores the
// sign: a revenue of -12.34 is sent as bills 12, coins 34, is_negative true.
class TRevenue final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TRevenue, ORDALIS_PROTO_FIELDS_TRevenue)
};

// The totals of one shift.
#define ORDALIS_PROTO_FIELDS_TZXReport(X)                          \
  X(1, date_time, Message, Req, TDateTime)                         \
  X(2, shift_number, UInt32, Req, _)                               \
  X(3, sections, Array, Rep, TSection)                             \
  X(4, operations, Array, Rep, TOperation)                         \
  X(5, discounts, Array, Rep, TOperation)                          \
  X(6, markups, Array, Rep, TOperation)                            \
  X(7, total_result, Array, Rep, TOperation)                       \
  X(8, taxes, Array, Rep, TTax)                                    \
  X(9, start_shift_non_nullable_sums, Array, Rep, TNonNullableSum) \
  X(10, ticket_operations, Array, Rep, TTicketOperation)           \
  X(11, money_placements, Array, Rep, TMoneyPlacement)             \
  X(12, annulled_tickets, Message, Opt, TAnnulledTickets)          \
  X(13, cash_sum, Message, Req, TMoney)                            \
  X(14, revenue, Message, Req, TRevenue)                           \
  X(15, non_nullable_sums, Array, Rep, TNonNullableSum)            \
  X(16, open_shift_time, Message, Opt, TDateTime)                  \
  X(17, close_shift_time, Message, Opt, TDateTime)                 \
  X(18, checksum, String, Opt, _)
// Tags run from 1 to 18 without gaps. date_time, shift_number, cash_sum and revenue are required;
// the open and close times, the annulled block and the checksum are optional, and every repeated
// field may be empty.
class TZXReport final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TZXReport, ORDALIS_PROTO_FIELDS_TZXReport)
};

// X or Z report request, sent with COMMAND_REPORT.
#define ORDALIS_PROTO_FIELDS_TReportRequest(X) \
  X(1, report, Enum, Req, TReportTypeEnum)     \
  X(2, date_time, Message, Req, TDateTime)     \
  X(3, is_offline, Bool, Opt, _)               \
  X(4, zx_report, Message, Opt, TZXReport)
// zx_report is optional here, so a request can name a report type and time without carrying the
// totals.
class TReportRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TReportRequest, ORDALIS_PROTO_FIELDS_TReportRequest)
};

#define ORDALIS_PROTO_FIELDS_TReportResponse(X) \
  X(1, report, Enum, Req, TReportTypeEnum)      \
  X(2, zx_report, Message, Opt, TZXReport)
// report is a required TReportTypeEnum and zx_report is optional, so a response may carry the type
// alone.
class TReportResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TReportResponse, ORDALIS_PROTO_FIELDS_TReportResponse)
};

// Shift closing, sent with COMMAND_CLOSE_SHIFT.
#define ORDALIS_PROTO_FIELDS_TCloseShiftRequest(X) \
  X(1, close_time, Message, Req, TDateTime)        \
  X(2, is_offline, Bool, Opt, _)                   \
  X(3, fr_shift_number, UInt32, Opt, _)            \
  X(4, withdraw_money, Bool, Opt, _)               \
  X(5, z_report, Message, Opt, TZXReport)          \
  X(6, operator_, Message, Opt, TOperator)         \
  X(7, printed_document_number, UInt64, Opt, _)
// Only close_time is required. The Z report, the operator, fr_shift_number, withdraw_money and the
// printed document number are all optional.
class TCloseShiftRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TCloseShiftRequest, ORDALIS_PROTO_FIELDS_TCloseShiftRequest)
};

// Cash deposit or withdrawal, sent with COMMAND_MONEY_PLACEMENT.
#define ORDALIS_PROTO_FIELDS_TMoneyPlacementRequest(X) \
  X(1, datetime, Message, Req, TDateTime)              \
  X(2, operation, Enum, Req, TMoneyPlacementEnum)      \
  X(3, sum, Message, Req, TMoney)                      \
  X(4, is_offline, Bool, Opt, _)                       \
  X(5, fr_shift_number, UInt32, Opt, _)                \
  X(6, printed_document_number, UInt64, Opt, _)        \
  X(7, operator_, Message, Opt, TOperator)
// datetime, operation and sum are required. The amount is a TMoney and so non-negative, with the
// direction coming from operation rather than a sign. This field is named datetime here but
// date_time in the report types, so code that fills both must use each name as declared.
class TMoneyPlacementRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TMoneyPlacementRequest, ORDALIS_PROTO_FIELDS_TMoneyPlacementRequest)
};

}  // namespace proto::report
