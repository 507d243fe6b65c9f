// Package proto.auth: an operator's login and the OFD's verdict. Declared so that envelopes
// carrying them decode and encode completely; the service builds and reads neither.
#pragma once

#include <cstdint>

#include "proto_common.h"

namespace proto::auth {

enum TResultTypeEnum : std::uint8_t {
  RESULT_TYPE_OK = 0,
  RESULT_TYPE_INVALID_LOGIN_PASSWORD = 1,
};

#define ORDALIS_PROTO_FIELDS_TAuthRequest(X) \
  X(1, login, String, Req, _)                \
  X(2, password, String, Req, _)
class TAuthRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TAuthRequest, ORDALIS_PROTO_FIELDS_TAuthRequest)
};

// roles: TUserRoleEnum values, one field occurrence per role; a second load appends.
#define ORDALIS_PROTO_FIELDS_TAuthResponse(X) \
  X(1, result, Enum, Req, TResultTypeEnum)    \
  X(2, operator_code, UInt32, Opt, _)         \
  X(3, operator_name, String, Opt, _)         \
  X(4, roles, EnumList, Rep, _)
class TAuthResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TAuthResponse, ORDALIS_PROTO_FIELDS_TAuthResponse)
};

}  // namespace proto::auth
