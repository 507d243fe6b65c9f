// Package proto.message: the envelopes. Every request frame to the OFD carries one TRequest,
// every response frame one TResponse; command names the operation and the one sub-message
// that belongs to it is flagged present. The other sub-messages exist as objects but are
// not written.
#pragma once

#include <cstdint>

#include "proto_auth.h"
#include "proto_common.h"
#include "proto_nomenclature.h"
#include "proto_report.h"
#include "proto_service.h"
#include "proto_ticket.h"

namespace proto::message {

enum TCommandTypeEnum : std::uint8_t {
  COMMAND_SYSTEM = 0,
  COMMAND_TICKET = 1,
  COMMAND_CLOSE_SHIFT = 2,
  COMMAND_REPORT = 3,
  COMMAND_NOMENCLATURE = 4,
  COMMAND_INFO = 5,
  COMMAND_MONEY_PLACEMENT = 6,
  COMMAND_CANCEL_TICKET = 7,
  COMMAND_AUTH = 8,
  COMMAND_RESERVED = 127,
};

// "COMMAND_TICKET" ... for the values above, "UNKNOWN_COMMAND_TYPE" for any other.
const char* GetCommandTypeName(int command);

// The OFD's outcome; result_code 0 is success.
#define ORDALIS_PROTO_FIELDS_TResult(X) \
  X(1, result_code, UInt32, Req, _)     \
  X(2, result_text, String, Opt, _)
class TResult final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TResult, ORDALIS_PROTO_FIELDS_TResult)
};

#define ORDALIS_PROTO_FIELDS_TRequest(X)                                        \
  X(1, command, Enum, Req, TCommandTypeEnum)                                    \
  X(2, ticket, Message, Opt, ::proto::ticket::TTicketRequest)                   \
  X(3, close_shift, Message, Opt, ::proto::report::TCloseShiftRequest)          \
  X(4, report, Message, Opt, ::proto::report::TReportRequest)                   \
  X(5, nomenclature, Message, Opt, ::proto::nomenclature::TNomenclatureRequest) \
  X(6, service, Message, Opt, ::proto::service::TServiceRequest)                \
  X(7, money_placement, Message, Opt, ::proto::report::TMoneyPlacementRequest)  \
  X(8, auth, Message, Opt, ::proto::auth::TAuthRequest)
class TRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TRequest, ORDALIS_PROTO_FIELDS_TRequest)
};

#define ORDALIS_PROTO_FIELDS_TResponse(X)                                        \
  X(1, command, Enum, Req, TCommandTypeEnum)                                     \
  X(2, result, Message, Req, TResult)                                            \
  X(3, ticket, Message, Opt, ::proto::ticket::TTicketResponse)                   \
  X(4, report, Message, Opt, ::proto::report::TReportResponse)                   \
  X(5, nomenclature, Message, Opt, ::proto::nomenclature::TNomenclatureResponse) \
  X(6, service, Message, Opt, ::proto::service::TServiceResponse)                \
  X(7, auth, Message, Opt, ::proto::auth::TAuthResponse)
class TResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TResponse, ORDALIS_PROTO_FIELDS_TResponse)
};

}  // namespace proto::message
