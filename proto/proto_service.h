// Package proto.service: the service sub-messages of the request and response envelopes
// (registration data, offline period, software description) and TRegInfo, which the
// register also keeps as its stored registration data.
#pragma once

#include <cstdint>

#include "proto_bind_taxation.h"
#include "proto_common.h"
#include "proto_reginfo.h"

namespace proto::service {

using ::proto::common::TDateTime;
using ::proto::common::TKeyValuePair;
using ::proto::common::TTicketAd;
using ::proto::common::TTicketAdInfo;
using ::proto::reginfo::TKkmRegInfo;
using ::proto::reginfo::TOrgRegInfo;
using ::proto::reginfo::TPosRegInfo;

// Latitude and longitude are Int32, so a negative value is sign-extended and written as a 10-byte
// varint; reading keeps the low 32 bits as signed.
#define ORDALIS_PROTO_FIELDS_TCommQuality(X) \
  X(1, avg_connect_time, UInt32, Req, _)     \
  X(2, avg_ping, UInt32, Opt, _)             \
  X(3, loss_ratio, UInt32, Opt, _)
// avg_connect_time is required, so saving a TServiceRequest whose comm_quality is present but
// lacks it fails the whole request, not just this sub-message.
class TCommQuality final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TCommQuality, ORDALIS_PROTO_FIELDS_TCommQuality)
};

#define ORDALIS_PROTO_FIELDS_TGeoPosition(X) \
  X(1, latitude, Int32, Req, _)              \
  X(2, longitude, Int32, Req, _)
class TGeoPosition final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TGeoPosition, ORDALIS_PROTO_FIELDS_TGeoPosition)
};

// geo_position is optional here, but once it is present, both of its coordinates must be set
// before anything can be encoded.
#define ORDALIS_PROTO_FIELDS_TSecurityStats(X)   \
  X(1, geo_position, Message, Opt, TGeoPosition) \
  X(2, os_version, String, Opt, _)
class TSecurityStats final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TSecurityStats, ORDALIS_PROTO_FIELDS_TSecurityStats)
};

#define ORDALIS_PROTO_FIELDS_TOfflinePeriod(X) \
  X(1, begin_time, Message, Req, TDateTime)    \
  X(2, end_time, Message, Req, TDateTime)
// Both ends are required; a period missing either one fails both loading and saving with
// EStreamError.
class TOfflinePeriod final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TOfflinePeriod, ORDALIS_PROTO_FIELDS_TOfflinePeriod)
};

// Numbered differently from TRegInfo: org is field 2 here but field 3 there, and there is no pos,
// so the encoded bytes of one type do not read as the other.
#define ORDALIS_PROTO_FIELDS_TServiceRequestRegInfo(X) \
  X(1, kkm, Message, Opt, TKkmRegInfo)                 \
  X(2, org, Message, Opt, TOrgRegInfo)
class TServiceRequestRegInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TServiceRequestRegInfo, ORDALIS_PROTO_FIELDS_TServiceRequestRegInfo)
};

// Registration data of register, point of sale and organisation.
#define ORDALIS_PROTO_FIELDS_TRegInfo(X) \
  X(1, kkm, Message, Opt, TKkmRegInfo)   \
  X(2, pos, Message, Opt, TPosRegInfo)   \
  X(3, org, Message, Opt, TOrgRegInfo)
// All three parts are optional, so an empty TRegInfo encodes to zero bytes; as a sub-message it is
// then written as just its tag and a zero length.
class TRegInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TRegInfo, ORDALIS_PROTO_FIELDS_TRegInfo)
};

#define ORDALIS_PROTO_FIELDS_TLastDocumentInfo(X) \
  X(1, fr_shift_number, UInt32, Req, _)           \
  X(2, printed_document_number, UInt64, Opt, _)
// fr_shift_number is the only required field; a response carrying this message without it fails
// the whole load.
class TLastDocumentInfo final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TLastDocumentInfo, ORDALIS_PROTO_FIELDS_TLastDocumentInfo)
};

#define ORDALIS_PROTO_FIELDS_TDeviceInformation(X) \
  X(1, manufacturer, String, Opt, _)               \
  X(2, model, String, Opt, _)                      \
  X(3, firmware_version, String, Opt, _)
// No field is required; a present but empty device_info is written as 0x22 0x00 (tag 4<<3|2 = 34,
// length 0).
class TDeviceInformation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TDeviceInformation, ORDALIS_PROTO_FIELDS_TDeviceInformation)
};

// extended_info is a List, so one malformed key-value element makes the whole module fail to load
// rather than being dropped.
#define ORDALIS_PROTO_FIELDS_TModuleInformation(X)    \
  X(1, name, String, Req, _)                          \
  X(2, version, String, Req, _)                       \
  X(3, build_info, String, Opt, _)                    \
  X(4, device_info, Message, Opt, TDeviceInformation) \
  X(5, extended_info, List, Rep, TKeyValuePair)       \
  X(6, build_arch, String, Opt, _)
class TModuleInformation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TModuleInformation, ORDALIS_PROTO_FIELDS_TModuleInformation)
};

// The old and new software descriptions are fields 10 and 11 of TServiceRequest; this message
// travels in field 11.
#define ORDALIS_PROTO_FIELDS_TSoftwareInformation(X) \
  X(1, module_infos, List, Rep, TModuleInformation)  \
  X(2, hardware_arch, String, Opt, _)                \
  X(3, os_family, String, Opt, _)                    \
  X(4, os_version, String, Opt, _)                   \
  X(5, os_extended_info, String, Opt, _)             \
  X(6, runtime_version, String, Opt, _)              \
  X(7, partner_id, UInt32, Opt, _)
class TSoftwareInformation final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TSoftwareInformation, ORDALIS_PROTO_FIELDS_TSoftwareInformation)
};

// Sent with every request. get_reg_info is required and set to true by the constructor,
// the protocol's only default; a load replaces it like any other flag.
#define ORDALIS_PROTO_FIELDS_TServiceRequest(X)                   \
  X(1, comm_quality, Message, Opt, TCommQuality)                  \
  X(3, security_stats, Message, Opt, TSecurityStats)              \
  X(4, offline_period, Message, Opt, TOfflinePeriod)              \
  X(5, nomenclature_version, UInt32, Opt, _)                      \
  X(6, ticket_ad_infos, List, Rep, TTicketAdInfo)                 \
  X(7, get_reg_info, Bool, ReqTrue, _)                            \
  X(8, get_binded_taxation, Bool, Opt, _)                         \
  X(9, marker, UInt64, Opt, _)                                    \
  X(10, software_information_old, Bytes, Opt, _)                  \
  X(11, software_information, Message, Opt, TSoftwareInformation) \
  X(12, reg_info, Message, Opt, TServiceRequestRegInfo)           \
  X(60, auxiliary, List, Rep, TKeyValuePair)
class TServiceRequest final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TServiceRequest, ORDALIS_PROTO_FIELDS_TServiceRequest)
};

// ticket_ads is an Array, so an ad element that fails to decode is dropped. auxiliary is a List,
// so a bad element there fails the whole response.
#define ORDALIS_PROTO_FIELDS_TServiceResponse(X)                               \
  X(1, ticket_ads, Array, Rep, TTicketAd)                                      \
  X(2, reg_info, Message, Opt, TRegInfo)                                       \
  X(3, binded_taxation, Message, Opt, ::proto::bind_taxation::TBindedTaxation) \
  X(4, last_document_info, Message, Opt, TLastDocumentInfo)                    \
  X(30, auxiliary, List, Rep, TKeyValuePair)
class TServiceResponse final : public ::proto::TAbstractProtoBufClass {
  ORDALIS_PROTO_MESSAGE(TServiceResponse, ORDALIS_PROTO_FIELDS_TServiceResponse)
};

}  // namespace proto::service
