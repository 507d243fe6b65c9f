// Package proto.reginfo: registration data of the register, the point of sale and the
// organisation. Every field is optional.
#pragma once

#include "uProtoDecl.h"

namespace proto::reginfo {

// The register's identifiers and numbers are all strings, so leading zeros and non-digit
// characters pass through encoding unchanged.
#define ORDALIS_PROTO_FIELDS_TKkmRegInfo(X)     \
  X(1, point_of_payment_number, String, Opt, _) \
  X(2, terminal_number, String, Opt, _)         \
  X(3, fns_kkm_id, String, Opt, _)              \
  X(4, serial_number, String, Opt, _)           \
  X(5, kkm_id, String, Opt, _)
class TKkmRegInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TKkmRegInfo, ORDALIS_PROTO_FIELDS_TKkmRegInfo)
};

// Title and address of the point of sale, both free text and both optional.
#define ORDALIS_PROTO_FIELDS_TPosRegInfo(X) \
  X(1, title, String, Opt, _)               \
  X(2, address, String, Opt, _)
class TPosRegInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TPosRegInfo, ORDALIS_PROTO_FIELDS_TPosRegInfo)
};

// taxation_type is a plain 32-bit number, as in proto.bind_taxation. tenantId is the package's
// only signed integer and may be negative.
#define ORDALIS_PROTO_FIELDS_TOrgRegInfo(X) \
  X(1, title, String, Opt, _)               \
  X(2, address, String, Opt, _)             \
  X(3, inn, String, Opt, _)                 \
  X(4, taxation_type, UInt32, Opt, _)       \
  X(5, okved, String, Opt, _)               \
  X(6, tenantId, Int32, Opt, _)
class TOrgRegInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TOrgRegInfo, ORDALIS_PROTO_FIELDS_TOrgRegInfo)
};

}  // namespace proto::reginfo
