// The request and response records of the HTTP API, the settings record and the peer-link
// records. All are plain values; their Fields() lists are the JSON keys (see uJson.h).
//
// Protocol enumerations (operation, payment, domain, item, report, money placement and
// advertisement types) are carried as their protocol numbers, so this module does not
// depend on the protocol packages.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "uJson.h"
#include "uTypes.h"
#include "uUtils.h"
#include "uValues.h"

namespace ordalis {

enum TShiftState : std::uint8_t { ssClosed = 0, ssOpened = 1 };
enum TKKMLocalState : std::uint8_t { lsOK = 0, lsValuesConflict = 1 };
enum TPrinterType : std::uint8_t { ptUnknown = 0, ptCOM = 1, ptSystemPrinter = 2, ptBluetooth = 3 };

// ---------------------------------------------------------------- receipt request parts

struct TSimplePair {
  std::string key;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Field("key", &TSimplePair::key), Field("value", &TSimplePair::value)};
  }
};

struct TSimpleDomain {
  std::int32_t type = 0;  // TDomainTypeEnum number
  static constexpr auto Fields() { return std::tuple{Field("type", &TSimpleDomain::type)}; }
};

struct TSimpleTax {
  std::uint32_t taxation_type = 0;  // protocol taxation type
  TCurrency percent;                // rate in percent
  TCurrency sum;
  bool is_in_total_sum = false;  // the tax is included in the sum
  static constexpr auto Fields() {
    using T = TSimpleTax;
    return std::tuple{Field("taxation_type", &T::taxation_type), Field("percent", &T::percent),
                      Field("sum", &T::sum), Field("is_in_total_sum", &T::is_in_total_sum)};
  }
};

// A markup or a discount.
struct TSimpleModifier {
  std::string name;
  TCurrency sum;
  std::vector<TSimpleTax> taxes;
  std::vector<TSimplePair> auxiliary;
  static constexpr auto Fields() {
    using T = TSimpleModifier;
    return std::tuple{Field("name", &T::name), Field("sum", &T::sum), Field("taxes", &T::taxes),
                      Field("auxiliary", &T::auxiliary)};
  }
};

struct TSimpleCommodity {
  std::string name;
  std::string section_code;
  double quantity = 0;
  TCurrency price;
  TCurrency sum;
  std::vector<TSimpleTax> taxes;
  std::string excise_stamp;
  std::string physical_label;
  std::string product_id;
  std::string barcode;
  std::string measure_unit_code;
  std::vector<TSimplePair> auxiliary;
  static constexpr auto Fields() {
    using T = TSimpleCommodity;
    return std::tuple{Field("name", &T::name),
                      Field("section_code", &T::section_code),
                      Field("quantity", &T::quantity),
                      Field("price", &T::price),
                      Field("sum", &T::sum),
                      Field("taxes", &T::taxes),
                      Field("excise_stamp", &T::excise_stamp),
                      Field("physical_label", &T::physical_label),
                      Field("product_id", &T::product_id),
                      Field("barcode", &T::barcode),
                      Field("measure_unit_code", &T::measure_unit_code),
                      Field("auxiliary", &T::auxiliary)};
  }
};

struct TSimpleItem {
  std::int32_t type = 0;  // TItemTypeEnum number
  TSimpleCommodity commodity;
  TSimpleModifier markup;
  TSimpleModifier discount;
  static constexpr auto Fields() {
    using T = TSimpleItem;
    return std::tuple{Field("type", &T::type), Field("commodity", &T::commodity),
                      Field("markup", &T::markup), Field("discount", &T::discount)};
  }
};

struct TSimplePayment {
  std::int32_t type = 0;  // TPaymentTypeEnum number
  TCurrency sum;
  static constexpr auto Fields() {
    return std::tuple{Field("type", &TSimplePayment::type), Field("sum", &TSimplePayment::sum)};
  }
};

struct TSimpleAmounts {
  TCurrency total;
  TCurrency taken;   // money taken from the buyer
  TCurrency change;  // change given
  TSimpleModifier markup;
  TSimpleModifier discount;
  static constexpr auto Fields() {
    using T = TSimpleAmounts;
    return std::tuple{Field("total", &T::total), Field("taken", &T::taken),
                      Field("change", &T::change), Field("markup", &T::markup),
                      Field("discount", &T::discount)};
  }
};

// ---------------------------------------------------------------- requests

// A sale, purchase or return (TradeOperation).
struct TSimpleTicketRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  std::uint32_t image_width = 0;
  std::int32_t operation = 0;  // TOperationTypeEnum number (2 = sell)
  TDateTime date_time;
  TKKMOperator operator_;  // JSON key "operator"
  TSimpleDomain domain;
  std::vector<TSimpleItem> items;
  std::vector<TSimplePayment> payments;
  std::vector<TSimpleTax> taxes;
  TSimpleAmounts amounts;
  std::string customer_iin_or_bin;
  std::vector<TSimplePair> auxiliary;
  static constexpr auto Fields() {
    using T = TSimpleTicketRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id),
                      Field("pin", &T::pin),
                      Field("is_printable", &T::is_printable),
                      Field("image_width", &T::image_width),
                      Field("operation", &T::operation),
                      Field("date_time", &T::date_time),
                      Field("operator", &T::operator_),
                      Field("domain", &T::domain),
                      Field("items", &T::items),
                      Field("payments", &T::payments),
                      Field("taxes", &T::taxes),
                      Field("amounts", &T::amounts),
                      Field("customer_iin_or_bin", &T::customer_iin_or_bin),
                      Field("auxiliary", &T::auxiliary)};
  }
};

// X, Z, section and operator reports (ZXReport).
struct TSimpleReportRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  std::uint32_t image_width = 0;
  std::int32_t report_type = 0;  // TReportTypeEnum number
  static constexpr auto Fields() {
    using T = TSimpleReportRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id), Field("pin", &T::pin),
                      Field("is_printable", &T::is_printable),
                      Field("image_width", &T::image_width), Field("report_type", &T::report_type)};
  }
};

// Cash deposit or withdrawal (MoneyPlacement).
struct TSimpleMoneyPlacementRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  std::int32_t operation = 0;  // TMoneyPlacementEnum number
  double sum = 0;              // a double, not currency
  static constexpr auto Fields() {
    using T = TSimpleMoneyPlacementRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id), Field("pin", &T::pin),
                      Field("operation", &T::operation), Field("sum", &T::sum)};
  }
};

// One journal entry.
struct TTransactionRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  std::int64_t transaction_id = 0;  // journal row key (64-bit on every driver)
  static constexpr auto Fields() {
    using T = TTransactionRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id), Field("pin", &T::pin),
                      Field("transaction_id", &T::transaction_id)};
  }
};

// Journal search.
struct TTransactionListRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  TDateTime period_start;
  TDateTime period_end;
  std::vector<std::uint8_t> command_type_list;  // protocol command numbers
  std::int64_t transaction_id = 0;
  std::int32_t shift_number = 0;
  std::int32_t shift_document_number = 0;
  std::string fiscal_id;
  static constexpr auto Fields() {
    using T = TTransactionListRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id),
                      Field("pin", &T::pin),
                      Field("period_start", &T::period_start),
                      Field("period_end", &T::period_end),
                      Field("command_type_list", &T::command_type_list),
                      Field("transaction_id", &T::transaction_id),
                      Field("shift_number", &T::shift_number),
                      Field("shift_document_number", &T::shift_document_number),
                      Field("fiscal_id", &T::fiscal_id)};
  }
};

// A journal document again.
struct TSimpleReprintRequest {
  std::uint32_t kkm_ofd_id = 0;
  std::string pin;
  bool is_printable = false;
  std::uint32_t image_width = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  bool is_original = false;  // as first issued rather than a duplicate
  static constexpr auto Fields() {
    using T = TSimpleReprintRequest;
    return std::tuple{Field("kkm_ofd_id", &T::kkm_ofd_id),
                      Field("pin", &T::pin),
                      Field("is_printable", &T::is_printable),
                      Field("image_width", &T::image_width),
                      Field("fr_shift_number", &T::fr_shift_number),
                      Field("shift_document_number", &T::shift_document_number),
                      Field("is_original", &T::is_original)};
  }
};

// ---------------------------------------------------------------- journal responses

// One journal entry as listed; `body` is one of the three bodies below, by command.
struct TTransactionResponse {
  std::int64_t id = 0;
  TDateTime date;
  std::int32_t command = 0;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  bool is_offline = false;
  bool is_invalid_token = false;
  TJson body;
  // A refusal the OFD gave the document: when it was made (is_refused: no document exists,
  // its numbers went to the next one) or when it was re-sent from the offline queue (the
  // document exists and left the queue). Code 0: none.
  bool is_refused = false;
  std::uint32_t ofd_result_code = 0;
  std::string ofd_result_text;
  static constexpr auto Fields() {
    using T = TTransactionResponse;
    return std::tuple{Field("id", &T::id),
                      Field("date", &T::date),
                      Field("command", &T::command),
                      Field("fr_shift_number", &T::fr_shift_number),
                      Field("shift_document_number", &T::shift_document_number),
                      Field("shift_state", &T::shift_state),
                      Field("is_offline", &T::is_offline),
                      Field("is_invalid_token", &T::is_invalid_token),
                      Field("body", &T::body),
                      Field("is_refused", &T::is_refused),
                      Field("ofd_result_code", &T::ofd_result_code),
                      Field("ofd_result_text", &T::ofd_result_text)};
  }
};

struct TSimpleTicketTransactionResponse {
  std::int32_t operation = 0;          // TOperationTypeEnum number
  std::vector<std::int32_t> payments;  // TPaymentTypeEnum numbers
  TCurrency sum;
  std::string fiscal_id;
  static constexpr auto Fields() {
    using T = TSimpleTicketTransactionResponse;
    return std::tuple{Field("operation", &T::operation), Field("payments", &T::payments),
                      Field("sum", &T::sum), Field("fiscal_id", &T::fiscal_id)};
  }
};

struct TSimpleMoneyPlacementTransactionResponse {
  std::int32_t operation = 0;  // TMoneyPlacementEnum number
  TCurrency sum;
  static constexpr auto Fields() {
    using T = TSimpleMoneyPlacementTransactionResponse;
    return std::tuple{Field("operation", &T::operation), Field("sum", &T::sum)};
  }
};

struct TSimpleReportNonNullableSum {
  std::int32_t operation = 0;  // TOperationTypeEnum number
  double sum = 0;
  static constexpr auto Fields() {
    using T = TSimpleReportNonNullableSum;
    return std::tuple{Field("operation", &T::operation), Field("sum", &T::sum)};
  }
};

struct TSimpleReportTransactionResponse {
  std::int32_t type = 0;  // TReportTypeEnum number
  TCurrency revenue;
  std::vector<TSimpleReportNonNullableSum> non_nullable_sums;
  static constexpr auto Fields() {
    using T = TSimpleReportTransactionResponse;
    return std::tuple{Field("type", &T::type), Field("revenue", &T::revenue),
                      Field("non_nullable_sums", &T::non_nullable_sums)};
  }
};

// ---------------------------------------------------------------- fiscal responses

struct TVATCertificate {
  std::string series;
  std::string number;
  bool is_printable = false;  // print it on documents
  static constexpr auto Fields() {
    using T = TVATCertificate;
    return std::tuple{Field("series", &T::series), Field("number", &T::number),
                      Field("is_printable", &T::is_printable)};
  }
};

struct TSimpleTicketAdInfo {
  std::int32_t type = 0;  // TTicketAdTypeEnum number
  std::uint64_t version = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("type", &TSimpleTicketAdInfo::type),
                      Field("version", &TSimpleTicketAdInfo::version)};
  }
};

struct TSimpleTicketAD {
  TSimpleTicketAdInfo info;
  std::string Text;  // the key is written with a capital T
  static constexpr auto Fields() {
    return std::tuple{Field("info", &TSimpleTicketAD::info), Field("Text", &TSimpleTicketAD::Text)};
  }
};

// The response body of fiscal operations. Subclasses list their own fields first.
struct TExtendedResponse {
  std::uint8_t command_type = 0;  // protocol command number
  bool is_offline = false;
  bool is_invalid_token = false;
  std::string kkm_local_name;
  std::string operator_name;
  std::int32_t fr_shift_number = 0;
  std::int32_t shift_document_number = 0;
  TShiftState shift_state = ssClosed;
  TJson reg_info;  // the register's registration data as JSON, null when none
  TVATCertificate vat_certificate;
  TJson body;  // operation-specific data, null when none
  std::vector<TSimpleTicketAD> ads_info;
  static constexpr auto Fields() {
    using T = TExtendedResponse;
    return std::tuple{Field("command_type", &T::command_type),
                      Field("is_offline", &T::is_offline),
                      Field("is_invalid_token", &T::is_invalid_token),
                      Field("kkm_local_name", &T::kkm_local_name),
                      Field("operator_name", &T::operator_name),
                      Field("fr_shift_number", &T::fr_shift_number),
                      Field("shift_document_number", &T::shift_document_number),
                      Field("shift_state", &T::shift_state),
                      Field("reg_info", &T::reg_info),
                      Field("vat_certificate", &T::vat_certificate),
                      Field("body", &T::body),
                      Field("ads_info", &T::ads_info)};
  }
};

struct TExtendedTicketResponse : TExtendedResponse {
  std::string fiscal_id;  // fiscal sign
  std::string qr_code;    // text of the receipt's QR code
  std::string ofd_name;
  std::string ofd_url;
  static constexpr auto Fields() {
    using T = TExtendedTicketResponse;
    return std::tuple_cat(
        std::tuple{Field("fiscal_id", &T::fiscal_id), Field("qr_code", &T::qr_code),
                   Field("ofd_name", &T::ofd_name), Field("ofd_url", &T::ofd_url)},
        TExtendedResponse::Fields());
  }
};

struct TExtendedReportResponse : TExtendedResponse {
  std::uint8_t report_type = 0;
  std::vector<TCurrency> total_payments;
  static constexpr auto Fields() {
    using T = TExtendedReportResponse;
    return std::tuple_cat(std::tuple{Field("report_type", &T::report_type),
                                     Field("total_payments", &T::total_payments)},
                          TExtendedResponse::Fields());
  }
};

// ---------------------------------------------------------------- registers and printers

// The light view of a stored register row; other keys of the row are ignored.
struct TKKMRecord {
  std::uint32_t ID = 0;  // row identity
  std::uint32_t ofd_id = 0;
  std::int32_t owner_id = 0;
  bool is_offline = false;
  bool is_invalid_token = false;
  std::vector<std::int64_t> bindings;  // id of the operators bound to the register
  TDateTime offline_start_date;        // start of the offline period; 0 when none
  static constexpr auto Fields() {
    using T = TKKMRecord;
    return std::tuple{Field("ID", &T::ID),
                      Field("ofd_id", &T::ofd_id),
                      Field("owner_id", &T::owner_id),
                      Field("is_offline", &T::is_offline),
                      Field("is_invalid_token", &T::is_invalid_token),
                      Field("bindings", &T::bindings),
                      Field("offline_start_date", &T::offline_start_date)};
  }
};

// Body of a peer notification: status 1 taken, 0 released, 255 (with ofd_id 0) started.
struct TKKMStatusRecord {
  std::uint32_t ofd_id = 0;
  std::uint8_t status = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("ofd_id", &TKKMStatusRecord::ofd_id),
                      Field("status", &TKKMStatusRecord::status)};
  }
};

// One entry of the busy list.
struct TKKMBusyRecord {
  std::uint32_t ofd_id = 0;
  std::string handler_guid;     // InstanceGUID of the holding process
  std::string handler_address;  // that process's network address
  // Process-clock milliseconds of the holder's last announcement (entries of peers); kept
  // in memory only, not part of the JSON form.
  std::int64_t heard_ms = 0;
  static constexpr auto Fields() {
    using T = TKKMBusyRecord;
    return std::tuple{Field("ofd_id", &T::ofd_id), Field("handler_guid", &T::handler_guid),
                      Field("handler_address", &T::handler_address)};
  }
};

struct TPrinterEntity {
  std::int32_t id = 0;  // list number
  std::string name;     // serial port, system printer or Bluetooth device name
  TPrinterType type = ptUnknown;
  static constexpr auto Fields() {
    return std::tuple{Field("id", &TPrinterEntity::id), Field("name", &TPrinterEntity::name),
                      Field("type", &TPrinterEntity::type)};
  }
};

struct TVersionRecord {
  std::string versionName;
  std::int32_t versionCode = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("versionName", &TVersionRecord::versionName),
                      Field("versionCode", &TVersionRecord::versionCode)};
  }
};

struct TVersionRecordResponse {
  TVersionRecord current;
  TVersionRecord actual;
  TDateTime startTime;
  static constexpr auto Fields() {
    using T = TVersionRecordResponse;
    return std::tuple{Field("current", &T::current), Field("actual", &T::actual),
                      Field("startTime", &T::startTime)};
  }
};

// The answer of GetVendorId: a fresh factory number and the date it encodes.
struct TVendorIdRecord {
  TDateTime manufacture_date;
  std::string vendor_id;
  static constexpr auto Fields() {
    return std::tuple{Field("manufacture_date", &TVendorIdRecord::manufacture_date),
                      Field("vendor_id", &TVendorIdRecord::vendor_id)};
  }
};

// ---------------------------------------------------------------- settings

// Where one of the two built-in OFD entries reaches its operator. Texts are plain here;
// the OFD list stores host and relay texts Base64-encoded.
struct TOfdEndpointSettings {
  std::string host;  // server address; empty = not configured
  std::uint16_t port = 0;
  std::string consumer_address;  // base address of the receipt-check site
  std::string proxy_host;        // relay; empty or port 0 = none
  std::uint16_t proxy_port = 0;
  std::string proxy_username;
  std::string proxy_password;
  static constexpr auto Fields() {
    using T = TOfdEndpointSettings;
    return std::tuple{Field("host", &T::host),
                      Field("port", &T::port),
                      Field("consumer_address", &T::consumer_address),
                      Field("proxy_host", &T::proxy_host),
                      Field("proxy_port", &T::proxy_port),
                      Field("proxy_username", &T::proxy_username),
                      Field("proxy_password", &T::proxy_password)};
  }
};

// Built-in values of the keys that were constants once; settings default to them.
inline constexpr const char* kDefaultPeerPassword =
    "T0z106XXs6NLiMZDEkeaoXboqXJGovQL/wUe6+tKaDofiEUJ";
inline constexpr const char* kDefaultSQLiteKeyPrefix = "1ffc0d";
inline constexpr std::uint32_t kDefaultHttpMaxBodySize = 1024 * 1024;
inline constexpr const char* kDefaultAdminPin = "8462";
TOfdEndpointSettings DefaultProductionOfd();  // port 7777, relay port 7778, no addresses
TOfdEndpointSettings DefaultTestOfd();        // the local OFD at 127.0.0.1:7777
// Far above any real OFD answer (a shift report is a few kilobytes).
inline constexpr std::uint32_t kDefaultOfdMaxFrameBytes = 4u << 20;

// The settings file "Ordalis.conf", one key per field.
//
// The first thirteen keys start at zero/empty, so that a key missing from the file reads as
// 0 or empty; SetDefaults() gives them their defaults (the first ten; the Graylog keys are
// left as they are). The keys after them hold built-in values by default, so that a file
// written before they existed keeps working.
struct TOrdalisSettings {
  std::uint16_t http_port = 0;              // default 8080; 0 = the HTTP server's port 80
  TLogLevel log_level_to_file = llNone;     // default llAll
  TLogLevel log_level_to_screen = llNone;   // default llErrors
  TLogLevel log_level_to_graylog = llNone;  // default llAll
  std::string db_driver;                    // "SQLite" (default), "PG" or "MySQL", any case
  std::string db_host;                      // default "127.0.0.1"
  std::uint16_t db_port = 0;                // 0 = the driver's default
  std::string db_username;
  std::string db_password;          // plain text; the file is owner-readable only
  std::string db_name_ordalis;      // default "ORDLS"
  std::string graylog_host;         // empty = no Graylog
  std::uint16_t graylog_port = 0;   // 0 = no Graylog
  std::string graylog_stream_name;  // GELF facility

  std::string peer_password = kDefaultPeerPassword;              // cipher password of the peer link
  std::string db_sqlite_key_prefix = kDefaultSQLiteKeyPrefix;    // constant of the SQLite key
  TOfdEndpointSettings ofd_production = DefaultProductionOfd();  // OFD "Казахтелеком"
  TOfdEndpointSettings ofd_test = DefaultTestOfd();  // OFD "Казахтелеком - test"
  // Largest OFD answer frame accepted, header included; 0 = the default.
  std::uint32_t ofd_max_frame_bytes = kDefaultOfdMaxFrameBytes;
  std::uint32_t http_max_body_size = kDefaultHttpMaxBodySize;  // bytes; larger bodies get 413
  std::string default_admin_pin = kDefaultAdminPin;  // code of the administrator made at start
  // Callers that may read GET /metrics: IPv4 addresses or address/prefix blocks such as
  // "10.0.0.0/8"; empty = everybody.
  std::vector<std::string> metrics_addresses;

  // The defaults of http_port .. db_name_ordalis.
  void SetDefaults();

  static constexpr auto Fields() {
    using T = TOrdalisSettings;
    return std::tuple{Field("http_port", &T::http_port),
                      Field("log_level_to_file", &T::log_level_to_file),
                      Field("log_level_to_screen", &T::log_level_to_screen),
                      Field("log_level_to_graylog", &T::log_level_to_graylog),
                      Field("db_driver", &T::db_driver),
                      Field("db_host", &T::db_host),
                      Field("db_port", &T::db_port),
                      Field("db_username", &T::db_username),
                      Field("db_password", &T::db_password),
                      Field("db_name_ordalis", &T::db_name_ordalis),
                      Field("graylog_host", &T::graylog_host),
                      Field("graylog_port", &T::graylog_port),
                      Field("graylog_stream_name", &T::graylog_stream_name),
                      Field("peer_password", &T::peer_password),
                      Field("db_sqlite_key_prefix", &T::db_sqlite_key_prefix),
                      Field("ofd_production", &T::ofd_production),
                      Field("ofd_test", &T::ofd_test),
                      Field("ofd_max_frame_bytes", &T::ofd_max_frame_bytes),
                      Field("http_max_body_size", &T::http_max_body_size),
                      Field("default_admin_pin", &T::default_admin_pin),
                      Field("metrics_addresses", &T::metrics_addresses)};
  }
};

// ---------------------------------------------------------------- peer link

enum TUDPCommandType : std::uint8_t {
  ctNotifyPacket = 0,
  ctMasterRequest = 1,
  ctMasterResponse = 2,
};

// Every peer datagram: one compact JSON object of this record.
struct TUDPPacket {
  TUDPCommandType command_type = ctNotifyPacket;
  std::string guid_sender;    // the sender's InstanceGUID
  std::string guid_receiver;  // the group identifier
  std::string body;           // kind-specific text
  static constexpr auto Fields() {
    using T = TUDPPacket;
    return std::tuple{Field("command_type", &T::command_type),
                      Field("guid_sender", &T::guid_sender),
                      Field("guid_receiver", &T::guid_receiver), Field("body", &T::body)};
  }
};

// The (encrypted) body of a settings answer.
struct TMasterHostResponse {
  TOrdalisSettings Settings;
  static constexpr auto Fields() {
    return std::tuple{Field("Settings", &TMasterHostResponse::Settings)};
  }
};

}  // namespace ordalis
