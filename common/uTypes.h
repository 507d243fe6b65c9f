// Shared vocabulary: result codes and their errors (uResultCodes.h), the log enumerations
// (uUtils.h), and the operator and fiscal data operator (OFD) records.
//
// Records are plain values; their Fields() lists are the JSON keys (see uJson.h).
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "uJson.h"
#include "uResultCodes.h"
#include "uUtils.h"

namespace ordalis {

enum TKKMOperatorRole : std::uint8_t {
  lrUnknown = 0,  // also the role of "no operator found"
  lrAdministrator = 1,
  lrSeniorCashier = 2,
  lrCashier = 3,
};

// A cashier or administrator; stored as the JSON row of the table TKKMOperator.
struct TKKMOperator {
  std::int32_t id = 0;     // row identity; 0 = not stored / not found
  std::string name;        // printed on documents
  std::string access_pin;  // the access code; unique among operators
  TKKMOperatorRole role = lrUnknown;
  std::int32_t owner_id = 0;  // id of the owning operator
  std::string email;
  std::vector<std::int64_t> bindings;  // ID of the stored registers this operator may use
  TJson custom_data;                   // free client data, null when none

  static constexpr auto Fields() {
    using T = TKKMOperator;
    return std::tuple{Field("id", &T::id),
                      Field("name", &T::name),
                      Field("access_pin", &T::access_pin),
                      Field("role", &T::role),
                      Field("owner_id", &T::owner_id),
                      Field("email", &T::email),
                      Field("bindings", &T::bindings),
                      Field("custom_data", &T::custom_data)};
  }
};

// A relay through which a register reaches its OFD. Texts are Base64-encoded.
struct TProxyRecord {
  std::string host;
  std::uint16_t port = 0;  // 0 = no relay
  std::string username;
  std::string password;

  static constexpr auto Fields() {
    using T = TProxyRecord;
    return std::tuple{Field("host", &T::host), Field("port", &T::port),
                      Field("username", &T::username), Field("password", &T::password)};
  }
};

// One fiscal data operator of the OFD list.
struct TOfdRecord {
  std::string uid;  // 32 upper-case hex digits; a register keeps it as ofd_uid
  std::string name;
  std::string host;  // server address, Base64-encoded text
  std::uint16_t port = 0;
  std::string vendorIdPrefix;   // prefix of register vendor identifiers of this OFD
  std::string consumerAddress;  // base address of the public receipt-check site
  TProxyRecord proxy;

  static constexpr auto Fields() {
    using T = TOfdRecord;
    return std::tuple{Field("uid", &T::uid),
                      Field("name", &T::name),
                      Field("host", &T::host),
                      Field("port", &T::port),
                      Field("vendorIdPrefix", &T::vendorIdPrefix),
                      Field("consumerAddress", &T::consumerAddress),
                      Field("proxy", &T::proxy)};
  }
};

// What the API shows of an OFD.
struct TSimpleOFDRecord {
  std::string uid;
  std::string name;

  static constexpr auto Fields() {
    return std::tuple{Field("uid", &TSimpleOFDRecord::uid), Field("name", &TSimpleOFDRecord::name)};
  }
};

}  // namespace ordalis
