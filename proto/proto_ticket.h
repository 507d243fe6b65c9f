// Package proto.ticket: a receipt (sale, purchase or a return of either) with its items,
// payments, taxes and totals, and the OFD's answer to it. Every repeated field of this
// package drops an element that fails to decode and goes on with the rest.
#pragma once

#include <cstdint>

#include "proto_common.h"

namespace proto::ticket {

using ::proto::common::TDateTime;
using ::proto::common::TDomainTypeEnum;
using ::proto::common::TKeyValuePair;
using ::proto::common::TMoney;
using ::proto::common::TOperationTypeEnum;
using ::proto::common::TOperator;
using ::proto::common::TPaymentTypeEnum;
using ::proto::common::TTicketAdInfo;

enum TItemTypeEnum : std::uint8_t {
  item_type_unset = 0,
  ITEM_TYPE_COMMODITY = 1,
  ITEM_TYPE_STORNO_COMMODITY = 2,
  ITEM_TYPE_MARKUP = 3,
  ITEM_TYPE_STORNO_MARKUP = 4,
  ITEM_TYPE_DISCOUNT = 5,
  ITEM_TYPE_STORNO_DISCOUNT = 6,
};

// tax_type: the service sends 100 (value added tax); taxation_type: 100..103.
// percent is in thousandths of a percent (12 % is 12000).
#define ORDALIS_PROTO_FIELDS_ticket_TTax(X)    \
  X(1, tax_type, Enum, Req, std::uint8_t)      \
  X(2, taxation_type, Enum, Opt, std::uint8_t) \
  X(3, percent, UInt32, Req, _)                \
  X(4, sum, Message, Req, TMoney)              \
  X(5, is_in_total_sum, Bool, Req, _)
class TTax final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTax, ORDALIS_PROTO_FIELDS_ticket_TTax)
};

#define ORDALIS_PROTO_FIELDS_ticket_TPayment(X) \
  X(1, type, Enum, Req, TPaymentTypeEnum)       \
  X(2, sum, Message, Req, TMoney)
class TPayment final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TPayment, ORDALIS_PROTO_FIELDS_ticket_TPayment)
};

// A markup or discount, on a line or on the whole receipt.
#define ORDALIS_PROTO_FIELDS_TModifier(X) \
  X(1, name, String, Opt, _)              \
  X(2, sum, Message, Req, TMoney)         \
  X(3, taxes, Array, Rep, TTax)           \
  X(4, auxiliary, Array, Rep, TKeyValuePair)
class TModifier final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TModifier, ORDALIS_PROTO_FIELDS_TModifier)
};

// A sold or bought article; quantity is in thousandths of the unit (2.5 is 2500).
#define ORDALIS_PROTO_FIELDS_TCommodity(X)   \
  X(1, code, UInt64, Opt, _)                 \
  X(2, name, String, Opt, _)                 \
  X(3, section_code, String, Req, _)         \
  X(4, quantity, UInt32, Req, _)             \
  X(5, price, Message, Req, TMoney)          \
  X(6, sum, Message, Req, TMoney)            \
  X(7, taxes, Array, Rep, TTax)              \
  X(8, excise_stamp, String, Opt, _)         \
  X(9, auxiliary, Array, Rep, TKeyValuePair) \
  X(10, physical_label, String, Opt, _)      \
  X(11, product_id, String, Opt, _)          \
  X(12, barcode, String, Opt, _)             \
  X(13, measure_unit_code, String, Opt, _)
class TCommodity final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TCommodity, ORDALIS_PROTO_FIELDS_TCommodity)
};

// A cancelled article line: the fields of TCommodity without code, numbered one lower.
#define ORDALIS_PROTO_FIELDS_TStornoCommodity(X) \
  X(1, name, String, Opt, _)                     \
  X(2, section_code, String, Req, _)             \
  X(3, quantity, UInt32, Req, _)                 \
  X(4, price, Message, Req, TMoney)              \
  X(5, sum, Message, Req, TMoney)                \
  X(6, taxes, Array, Rep, TTax)                  \
  X(7, excise_stamp, String, Opt, _)             \
  X(8, auxiliary, Array, Rep, TKeyValuePair)     \
  X(9, physical_label, String, Opt, _)           \
  X(10, product_id, String, Opt, _)              \
  X(11, barcode, String, Opt, _)                 \
  X(12, measure_unit_code, String, Opt, _)
class TStornoCommodity final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TStornoCommodity, ORDALIS_PROTO_FIELDS_TStornoCommodity)
};

// One receipt line; type tells which of the six sub-messages holds it.
#define ORDALIS_PROTO_FIELDS_ticket_TItem(X)             \
  X(1, type, Enum, Req, TItemTypeEnum)                   \
  X(2, commodity, Message, Opt, TCommodity)              \
  X(3, storno_commodity, Message, Opt, TStornoCommodity) \
  X(4, markup, Message, Opt, TModifier)                  \
  X(5, storno_markup, Message, Opt, TModifier)           \
  X(6, discount, Message, Opt, TModifier)                \
  X(7, storno_discount, Message, Opt, TModifier)
class TItem final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TItem, ORDALIS_PROTO_FIELDS_ticket_TItem)
};

// The receipt's totals.
#define ORDALIS_PROTO_FIELDS_TAmounts(X) \
  X(1, total, Message, Req, TMoney)      \
  X(2, taken, Message, Opt, TMoney)      \
  X(3, change, Message, Opt, TMoney)     \
  X(4, markup, Message, Opt, TModifier)  \
  X(5, discount, Message, Opt, TModifier)
class TAmounts final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TAmounts, ORDALIS_PROTO_FIELDS_TAmounts)
};

#define ORDALIS_PROTO_FIELDS_TServices(X) X(1, account_number, String, Req, _)
class TServices final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TServices, ORDALIS_PROTO_FIELDS_TServices)
};

#define ORDALIS_PROTO_FIELDS_TGasOil(X)      \
  X(1, correction_number, String, Opt, _)    \
  X(2, correction_sum, Message, Opt, TMoney) \
  X(3, card_number, String, Opt, _)
class TGasOil final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TGasOil, ORDALIS_PROTO_FIELDS_TGasOil)
};

#define ORDALIS_PROTO_FIELDS_TTaxi(X) \
  X(1, car_number, String, Req, _)    \
  X(2, is_order, Bool, Req, _)        \
  X(3, current_fee, Message, Req, TMoney)
class TTaxi final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTaxi, ORDALIS_PROTO_FIELDS_TTaxi)
};

#define ORDALIS_PROTO_FIELDS_TParking(X)    \
  X(1, begin_time, Message, Req, TDateTime) \
  X(2, end_time, Message, Req, TDateTime)
class TParking final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TParking, ORDALIS_PROTO_FIELDS_TParking)
};

// The business domain; no field is required, type included.
#define ORDALIS_PROTO_FIELDS_TDomain(X)   \
  X(1, type, Enum, Opt, TDomainTypeEnum)  \
  X(2, services, Message, Opt, TServices) \
  X(3, gasoil, Message, Opt, TGasOil)     \
  X(4, taxi, Message, Opt, TTaxi)         \
  X(5, parking, Message, Opt, TParking)
class TDomain final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TDomain, ORDALIS_PROTO_FIELDS_TDomain)
};

#define ORDALIS_PROTO_FIELDS_TExtensionOptions(X) \
  X(1, customer_email, String, Opt, _)            \
  X(2, customer_phone, String, Opt, _)            \
  X(3, auxiliary, Array, Rep, TKeyValuePair)      \
  X(4, customer_iin_or_bin, String, Opt, _)
class TExtensionOptions final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TExtensionOptions, ORDALIS_PROTO_FIELDS_TExtensionOptions)
};

// A receipt as sent with COMMAND_TICKET. printed_document_number_old and printed_ticket
// keep the OFD's answer for the journal; printed_ticket's flag is cleared before sending.
#define ORDALIS_PROTO_FIELDS_TTicketRequest(X)             \
  X(1, operation, Enum, Req, TOperationTypeEnum)           \
  X(2, date_time, Message, Req, TDateTime)                 \
  X(3, operator_, Message, Req, TOperator)                 \
  X(4, domain, Message, Req, TDomain)                      \
  X(5, items, Array, Rep, TItem)                           \
  X(6, payments, Array, Rep, TPayment)                     \
  X(7, taxes, Array, Rep, TTax)                            \
  X(8, amounts, Message, Req, TAmounts)                    \
  X(9, extension_options, Message, Opt, TExtensionOptions) \
  X(10, offline_ticket_number, UInt32, Opt, _)             \
  X(11, printed_document_number_old, String, Opt, _)       \
  X(12, printed_ticket, String, Opt, _)                    \
  X(13, ad_infos, Array, Rep, TTicketAdInfo)               \
  X(14, fr_shift_number, UInt32, Opt, _)                   \
  X(15, shift_document_number, UInt32, Opt, _)             \
  X(16, printed_document_number, UInt64, Opt, _)
class TTicketRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTicketRequest, ORDALIS_PROTO_FIELDS_TTicketRequest)
};

// The OFD's answer: the receipt's fiscal number and the check link text (UTF-8) for the
// receipt's QR code.
#define ORDALIS_PROTO_FIELDS_TTicketResponse(X) \
  X(1, ticket_number, String, Req, _)           \
  X(2, qr_code, Bytes, Opt, _)
class TTicketResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTicketResponse, ORDALIS_PROTO_FIELDS_TTicketResponse)
};

}  // namespace proto::ticket
