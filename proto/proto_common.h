// Package proto.common: the value types shared by the other packages (date, time, money,
// operator, extension entries, receipt advertisement blocks) and the shared enumerations,
// with the conversions between them and the service's own values.
#pragma once

#include <cstdint>

#include "uProtoDecl.h"
#include "uValues.h"

namespace proto::common {

enum TOperationTypeEnum : std::uint8_t {
  OPERATION_BUY = 0,
  OPERATION_BUY_RETURN = 1,
  OPERATION_SELL = 2,
  OPERATION_SELL_RETURN = 3,
};

enum TPaymentTypeEnum : std::uint8_t {
  PAYMENT_CASH = 0,
  PAYMENT_CARD = 1,
  PAYMENT_CREDIT = 2,
  PAYMENT_TARE = 3,
  PAYMENT_MOBILE = 4,
};

enum TDomainTypeEnum : std::uint8_t {
  DOMAIN_TRADING = 0,
  DOMAIN_SERVICES = 1,
  DOMAIN_GASOIL = 2,
  DOMAIN_HOTELS = 3,
  DOMAIN_TAXI = 4,
  DOMAIN_PARKING = 5,
};

enum TTicketAdTypeEnum : std::uint8_t {
  TICKET_AD_OFD = 0,
  TICKET_AD_ORG = 1,
  TICKET_AD_POS = 2,
  TICKET_AD_KKM = 3,
  TICKET_AD_INFO = 4,
};

// Operator roles as numbered by the OFD; the service keeps them as numbers only.
enum TUserRoleEnum : std::uint8_t {
  USER_ROLE_0 = 0,
};

#define ORDALIS_PROTO_FIELDS_TDate(X) \
  X(1, year, UInt32, Req, _)          \
  X(2, month, UInt32, Req, _)         \
  X(3, day, UInt32, Req, _)
class TDate final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TDate, ORDALIS_PROTO_FIELDS_TDate)
};

#define ORDALIS_PROTO_FIELDS_TTime(X) \
  X(1, hour, UInt32, Req, _)          \
  X(2, minute, UInt32, Req, _)        \
  X(3, second, UInt32, Opt, _)
class TTime final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTime, ORDALIS_PROTO_FIELDS_TTime)
};

// A local date and time without time zone.
#define ORDALIS_PROTO_FIELDS_TDateTime(X) \
  X(1, date, Message, Req, TDate)         \
  X(2, time, Message, Req, TTime)
class TDateTime final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TDateTime, ORDALIS_PROTO_FIELDS_TDateTime)

  // Sets all six fields (second included) and the flags of date and time. A value at or
  // below zero (no date) gives 1970-01-01 00:00:00; milliseconds are dropped.
  void FromDateTime(ordalis::TDateTime value);
  // The local date-time, or the zero date-time unless year, month and day are all
  // non-zero. An impossible date or time (month 13) raises EConvertError.
  ordalis::TDateTime ToDateTime() const;
};

// A non-negative amount in currency units and hundredths.
#define ORDALIS_PROTO_FIELDS_TMoney(X) \
  X(1, bills, UInt64, Req, _)          \
  X(2, coins, UInt32, Req, _)
class TMoney final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TMoney, ORDALIS_PROTO_FIELDS_TMoney)

  // Sets bills and coins from the amount rounded to hundredths, halves to even. A
  // negative amount raises ordalis::EOrdalisError with code 53 (money_value_is_negative)
  // and changes nothing.
  void FromCurrency(ordalis::TCurrency amount);
  // bills + coins / 100, negated when asked.
  ordalis::TCurrency ToCurrency(bool negate = false) const;
};

// The cashier who performs an operation.
#define ORDALIS_PROTO_FIELDS_TOperator(X) \
  X(1, code, UInt32, Req, _)              \
  X(2, name, String, Opt, _)
class TOperator final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TOperator, ORDALIS_PROTO_FIELDS_TOperator)
};

// An extension entry of the auxiliary and extended_info lists.
#define ORDALIS_PROTO_FIELDS_TKeyValuePair(X) \
  X(1, key, String, Req, _)                   \
  X(2, value, String, Opt, _)
class TKeyValuePair final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TKeyValuePair, ORDALIS_PROTO_FIELDS_TKeyValuePair)
};

// One version of a receipt advertisement block.
#define ORDALIS_PROTO_FIELDS_TTicketAdInfo(X) \
  X(1, type, Enum, Req, TTicketAdTypeEnum)    \
  X(2, version, UInt64, Req, _)
class TTicketAdInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTicketAdInfo, ORDALIS_PROTO_FIELDS_TTicketAdInfo)
};

// One advertisement block as delivered by the OFD.
#define ORDALIS_PROTO_FIELDS_TTicketAd(X) \
  X(1, info, Message, Req, TTicketAdInfo) \
  X(2, text, String, Req, _)
class TTicketAd final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTicketAd, ORDALIS_PROTO_FIELDS_TTicketAd)
};

}  // namespace proto::common
