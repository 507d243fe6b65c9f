// Package proto.nomenclature: the goods catalogue held by the OFD. Declared so that
// envelopes carrying it decode and encode completely; the service builds and reads none.
// Its lists fail the whole decode when an element fails.
#pragma once

#include <cstdint>

#include "proto_common.h"

namespace proto::nomenclature {

using ::proto::common::TDateTime;
using ::proto::common::TMoney;

// The outcome a TNomenclatureResponse carries in its required result field at tag 4, which is
// declared after the element list but is as required as version.
enum TNomenclatureResultTypeEnum : std::uint8_t {
  RESULT_TYPE_OK = 0,
  RESULT_TYPE_VERSION_IS_ACTUAL = 1,
  RESULT_TYPE_NO_VERSION = 2,
};

// The kind of a TElement; only GROUP and ITEM are declared, and both fit the one-byte underlying
// type.
enum TElementTypeEnum : std::uint8_t {
  GROUP = 0,
  ITEM = 1,
};

// Note the order: regime first, unlike proto.ticket.TTax.
#define ORDALIS_PROTO_FIELDS_nomenclature_TTax(X) \
  X(1, taxation_type, Enum, Req, std::uint8_t)    \
  X(2, tax_type, Enum, Req, std::uint8_t)         \
  X(3, tax_percent, UInt32, Req, _)
// Regime and tax type are raw one-byte enum values rather than named enumerations, so their
// meaning is left to the code that reads them; the units of tax_percent are not fixed here.
class TTax final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TTax, ORDALIS_PROTO_FIELDS_nomenclature_TTax)
};

// Field numbers jump from 3 to 6. The number in each X entry fixes the tag, not its position in
// the list, so tags 4 and 5 are absent from this message.
#define ORDALIS_PROTO_FIELDS_nomenclature_TItem(X) \
  X(1, article, String, Opt, _)                    \
  X(2, barcode, String, Opt, _)                    \
  X(3, description, String, Opt, _)                \
  X(6, purchase_price, Message, Req, TMoney)       \
  X(7, sell_price, Message, Req, TMoney)           \
  X(8, discount_percent, UInt32, Opt, _)           \
  X(9, discount_sum, Message, Opt, TMoney)         \
  X(10, markup_percent, UInt32, Opt, _)            \
  X(11, markup_sum, Message, Opt, TMoney)          \
  X(12, taxes, List, Rep, TTax)                    \
  X(13, measure_count, UInt32, Opt, _)             \
  X(14, measure_title, String, Opt, _)             \
  X(15, measure_fractional, Bool, Opt, _)          \
  X(16, measure_unit_code, String, Opt, _)
// Purchase and sell price are required TMoney values, so each is non-negative and held to
// hundredths. The discount and markup amounts are optional and sit beside their percent
// counterparts.
class TItem final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TItem, ORDALIS_PROTO_FIELDS_nomenclature_TItem)
};

// One node of the catalogue tree.
#define ORDALIS_PROTO_FIELDS_TElement(X)  \
  X(1, type, Enum, Req, TElementTypeEnum) \
  X(3, title, String, Req, _)             \
  X(4, parent_group_id, UInt64, Opt, _)   \
  X(5, id, UInt64, Req, _)                \
  X(6, item, Message, Opt, TItem)
// Tag 2 is not declared. Title and id are required while item is optional, so an element can be
// encoded with no item at all.
class TElement final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TElement, ORDALIS_PROTO_FIELDS_TElement)
};

// The request's only field is the required current_version number, sent as 32 bits.
#define ORDALIS_PROTO_FIELDS_TNomenclatureRequest(X) X(1, current_version, UInt32, Req, _)
class TNomenclatureRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TNomenclatureRequest, ORDALIS_PROTO_FIELDS_TNomenclatureRequest)
};

#define ORDALIS_PROTO_FIELDS_TNomenclatureResponse(X) \
  X(1, version, UInt32, Req, _)                       \
  X(2, created_time, Message, Opt, TDateTime)         \
  X(3, elements, List, Rep, TElement)                 \
  X(4, result, Enum, Req, TNomenclatureResultTypeEnum)
// Version and result are required while created_time and elements are optional, so a response can
// carry a result with an empty element list.
class TNomenclatureResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TNomenclatureResponse, ORDALIS_PROTO_FIELDS_TNomenclatureResponse)
};

}  // namespace proto::nomenclature
