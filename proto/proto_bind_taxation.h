// Package proto.bind_taxation: the taxation regime and taxes bound to a register.
#pragma once

#include <cstdint>

#include "uProtoDecl.h"

namespace proto::bind_taxation {

#define ORDALIS_PROTO_FIELDS_TBindedTax(X) \
  X(1, tax_type, Enum, Req, std::uint8_t)  \
  X(2, percent, UInt32, Req, _)
class TBindedTax final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TBindedTax, ORDALIS_PROTO_FIELDS_TBindedTax)
};

// An element of taxes that fails to decode fails the whole message.
#define ORDALIS_PROTO_FIELDS_TBindedTaxation(X) \
  X(1, taxation_type, UInt32, Req, _)           \
  X(2, taxes, List, Rep, TBindedTax)
class TBindedTaxation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TBindedTaxation, ORDALIS_PROTO_FIELDS_TBindedTaxation)
};

}  // namespace proto::bind_taxation
