// The type tables of every message type, built from the field lists in the package headers,
// and the list of all types by name.
#include "proto_message.h"
#include "uProtoBackWriter.h"
#include "uProtoRegistry.h"

// The message classes use single, non-virtual inheritance, for which GCC and Clang lay out
// members at fixed offsets; offsetof is what the tables store.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace proto::common {
// Each ORDALIS_PROTO_DEFINE pairs a message class with its package name and its field-list macro.
// The package is the prefix that a qualified name such as "proto.common.TDate" carries in
// FindMessageType.
ORDALIS_PROTO_DEFINE(TDate, "proto.common", ORDALIS_PROTO_FIELDS_TDate)
ORDALIS_PROTO_DEFINE(TTime, "proto.common", ORDALIS_PROTO_FIELDS_TTime)
ORDALIS_PROTO_DEFINE(TDateTime, "proto.common", ORDALIS_PROTO_FIELDS_TDateTime)
ORDALIS_PROTO_DEFINE(TMoney, "proto.common", ORDALIS_PROTO_FIELDS_TMoney)
ORDALIS_PROTO_DEFINE(TOperator, "proto.common", ORDALIS_PROTO_FIELDS_TOperator)
ORDALIS_PROTO_DEFINE(TKeyValuePair, "proto.common", ORDALIS_PROTO_FIELDS_TKeyValuePair)
ORDALIS_PROTO_DEFINE(TTicketAdInfo, "proto.common", ORDALIS_PROTO_FIELDS_TTicketAdInfo)
ORDALIS_PROTO_DEFINE(TTicketAd, "proto.common", ORDALIS_PROTO_FIELDS_TTicketAd)
}  // namespace proto::common

namespace proto::ticket {
// TTax, TPayment and TItem take field lists whose macro names include the package (ticket_TTax and
// so on). This is because report and nomenclature define classes with the same short names. The
// C++ namespaces keep the classes apart, but a lookup by short name alone finds more than one.
ORDALIS_PROTO_DEFINE(TTax, "proto.ticket", ORDALIS_PROTO_FIELDS_ticket_TTax)
ORDALIS_PROTO_DEFINE(TPayment, "proto.ticket", ORDALIS_PROTO_FIELDS_ticket_TPayment)
ORDALIS_PROTO_DEFINE(TModifier, "proto.ticket", ORDALIS_PROTO_FIELDS_TModifier)
ORDALIS_PROTO_DEFINE(TCommodity, "proto.ticket", ORDALIS_PROTO_FIELDS_TCommodity)
ORDALIS_PROTO_DEFINE(TStornoCommodity, "proto.ticket", ORDALIS_PROTO_FIELDS_TStornoCommodity)
ORDALIS_PROTO_DEFINE(TItem, "proto.ticket", ORDALIS_PROTO_FIELDS_ticket_TItem)
ORDALIS_PROTO_DEFINE(TAmounts, "proto.ticket", ORDALIS_PROTO_FIELDS_TAmounts)
ORDALIS_PROTO_DEFINE(TServices, "proto.ticket", ORDALIS_PROTO_FIELDS_TServices)
ORDALIS_PROTO_DEFINE(TGasOil, "proto.ticket", ORDALIS_PROTO_FIELDS_TGasOil)
ORDALIS_PROTO_DEFINE(TTaxi, "proto.ticket", ORDALIS_PROTO_FIELDS_TTaxi)
ORDALIS_PROTO_DEFINE(TParking, "proto.ticket", ORDALIS_PROTO_FIELDS_TParking)
ORDALIS_PROTO_DEFINE(TDomain, "proto.ticket", ORDALIS_PROTO_FIELDS_TDomain)
ORDALIS_PROTO_DEFINE(TExtensionOptions, "proto.ticket", ORDALIS_PROTO_FIELDS_TExtensionOptions)
ORDALIS_PROTO_DEFINE(TTicketRequest, "proto.ticket", ORDALIS_PROTO_FIELDS_TTicketRequest)
ORDALIS_PROTO_DEFINE(TTicketResponse, "proto.ticket", ORDALIS_PROTO_FIELDS_TTicketResponse)
}  // namespace proto::ticket

namespace proto::report {
// TTax and TPayment here share their short names with the ticket package. Looking either one up by
// short name gives nullptr, so it must be asked for as "proto.report.TTax" or
// "proto.report.TPayment".
ORDALIS_PROTO_DEFINE(TOperation, "proto.report", ORDALIS_PROTO_FIELDS_TOperation)
ORDALIS_PROTO_DEFINE(TSection, "proto.report", ORDALIS_PROTO_FIELDS_TSection)
ORDALIS_PROTO_DEFINE(TTaxOperation, "proto.report", ORDALIS_PROTO_FIELDS_TTaxOperation)
ORDALIS_PROTO_DEFINE(TTax, "proto.report", ORDALIS_PROTO_FIELDS_report_TTax)
ORDALIS_PROTO_DEFINE(TNonNullableSum, "proto.report", ORDALIS_PROTO_FIELDS_TNonNullableSum)
ORDALIS_PROTO_DEFINE(TPayment, "proto.report", ORDALIS_PROTO_FIELDS_report_TPayment)
ORDALIS_PROTO_DEFINE(TTicketOperation, "proto.report", ORDALIS_PROTO_FIELDS_TTicketOperation)
ORDALIS_PROTO_DEFINE(TMoneyPlacement, "proto.report", ORDALIS_PROTO_FIELDS_TMoneyPlacement)
ORDALIS_PROTO_DEFINE(TAnnulledTickets, "proto.report", ORDALIS_PROTO_FIELDS_TAnnulledTickets)
ORDALIS_PROTO_DEFINE(TRevenue, "proto.report", ORDALIS_PROTO_FIELDS_TRevenue)
ORDALIS_PROTO_DEFINE(TZXReport, "proto.report", ORDALIS_PROTO_FIELDS_TZXReport)
ORDALIS_PROTO_DEFINE(TReportRequest, "proto.report", ORDALIS_PROTO_FIELDS_TReportRequest)
ORDALIS_PROTO_DEFINE(TReportResponse, "proto.report", ORDALIS_PROTO_FIELDS_TReportResponse)
ORDALIS_PROTO_DEFINE(TCloseShiftRequest, "proto.report", ORDALIS_PROTO_FIELDS_TCloseShiftRequest)
ORDALIS_PROTO_DEFINE(TMoneyPlacementRequest, "proto.report",
                     ORDALIS_PROTO_FIELDS_TMoneyPlacementRequest)
}  // namespace proto::report

namespace proto::reginfo {
// These are the registration parts of the cash register, the point of sale and the organisation.
ORDALIS_PROTO_DEFINE(TKkmRegInfo, "proto.reginfo", ORDALIS_PROTO_FIELDS_TKkmRegInfo)
ORDALIS_PROTO_DEFINE(TPosRegInfo, "proto.reginfo", ORDALIS_PROTO_FIELDS_TPosRegInfo)
ORDALIS_PROTO_DEFINE(TOrgRegInfo, "proto.reginfo", ORDALIS_PROTO_FIELDS_TOrgRegInfo)
}  // namespace proto::reginfo

namespace proto::bind_taxation {
ORDALIS_PROTO_DEFINE(TBindedTax, "proto.bind_taxation", ORDALIS_PROTO_FIELDS_TBindedTax)
ORDALIS_PROTO_DEFINE(TBindedTaxation, "proto.bind_taxation", ORDALIS_PROTO_FIELDS_TBindedTaxation)
}  // namespace proto::bind_taxation

namespace proto::service {
// TRegInfo in this group is the type whose JSON form serves as the stored registration data.
ORDALIS_PROTO_DEFINE(TCommQuality, "proto.service", ORDALIS_PROTO_FIELDS_TCommQuality)
ORDALIS_PROTO_DEFINE(TGeoPosition, "proto.service", ORDALIS_PROTO_FIELDS_TGeoPosition)
ORDALIS_PROTO_DEFINE(TSecurityStats, "proto.service", ORDALIS_PROTO_FIELDS_TSecurityStats)
ORDALIS_PROTO_DEFINE(TOfflinePeriod, "proto.service", ORDALIS_PROTO_FIELDS_TOfflinePeriod)
ORDALIS_PROTO_DEFINE(TServiceRequestRegInfo, "proto.service",
                     ORDALIS_PROTO_FIELDS_TServiceRequestRegInfo)
ORDALIS_PROTO_DEFINE(TRegInfo, "proto.service", ORDALIS_PROTO_FIELDS_TRegInfo)
ORDALIS_PROTO_DEFINE(TLastDocumentInfo, "proto.service", ORDALIS_PROTO_FIELDS_TLastDocumentInfo)
ORDALIS_PROTO_DEFINE(TDeviceInformation, "proto.service", ORDALIS_PROTO_FIELDS_TDeviceInformation)
ORDALIS_PROTO_DEFINE(TModuleInformation, "proto.service", ORDALIS_PROTO_FIELDS_TModuleInformation)
ORDALIS_PROTO_DEFINE(TSoftwareInformation, "proto.service",
                     ORDALIS_PROTO_FIELDS_TSoftwareInformation)
ORDALIS_PROTO_DEFINE(TServiceRequest, "proto.service", ORDALIS_PROTO_FIELDS_TServiceRequest)
ORDALIS_PROTO_DEFINE(TServiceResponse, "proto.service", ORDALIS_PROTO_FIELDS_TServiceResponse)
}  // namespace proto::service

namespace proto::auth {
// The request and response pair of the auth command.
ORDALIS_PROTO_DEFINE(TAuthRequest, "proto.auth", ORDALIS_PROTO_FIELDS_TAuthRequest)
ORDALIS_PROTO_DEFINE(TAuthResponse, "proto.auth", ORDALIS_PROTO_FIELDS_TAuthResponse)
}  // namespace proto::auth

namespace proto::nomenclature {
// This is the third TTax and the second TItem among the packages. Only their qualified names,
// "proto.nomenclature.TTax" and "proto.nomenclature.TItem", find them.
ORDALIS_PROTO_DEFINE(TTax, "proto.nomenclature", ORDALIS_PROTO_FIELDS_nomenclature_TTax)
ORDALIS_PROTO_DEFINE(TItem, "proto.nomenclature", ORDALIS_PROTO_FIELDS_nomenclature_TItem)
ORDALIS_PROTO_DEFINE(TElement, "proto.nomenclature", ORDALIS_PROTO_FIELDS_TElement)
ORDALIS_PROTO_DEFINE(TNomenclatureRequest, "proto.nomenclature",
                     ORDALIS_PROTO_FIELDS_TNomenclatureRequest)
ORDALIS_PROTO_DEFINE(TNomenclatureResponse, "proto.nomenclature",
                     ORDALIS_PROTO_FIELDS_TNomenclatureResponse)
}  // namespace proto::nomenclature

namespace proto::message {
// These are the envelope types. AllMessageTypes lists them first, so lookups meet them before any
// other type.
ORDALIS_PROTO_DEFINE(TResult, "proto.message", ORDALIS_PROTO_FIELDS_TResult)
ORDALIS_PROTO_DEFINE(TRequest, "proto.message", ORDALIS_PROTO_FIELDS_TRequest)
ORDALIS_PROTO_DEFINE(TResponse, "proto.message", ORDALIS_PROTO_FIELDS_TResponse)

const char* GetCommandTypeName(int command) {
  // Returns a string literal for each COMMAND_* constant listed here, so the result is never null.
  // Any other value, negative ones included, gives "UNKNOWN_COMMAND_TYPE".
  switch (command) {
    case COMMAND_SYSTEM:
      return "COMMAND_SYSTEM";
    case COMMAND_TICKET:
      return "COMMAND_TICKET";
    case COMMAND_CLOSE_SHIFT:
      return "COMMAND_CLOSE_SHIFT";
    case COMMAND_REPORT:
      return "COMMAND_REPORT";
    case COMMAND_NOMENCLATURE:
      return "COMMAND_NOMENCLATURE";
    case COMMAND_INFO:
      return "COMMAND_INFO";
    case COMMAND_MONEY_PLACEMENT:
      return "COMMAND_MONEY_PLACEMENT";
    case COMMAND_CANCEL_TICKET:
      return "COMMAND_CANCEL_TICKET";
    case COMMAND_AUTH:
      return "COMMAND_AUTH";
    case COMMAND_RESERVED:
      return "COMMAND_RESERVED";
    default:
      return "UNKNOWN_COMMAND_TYPE";
  }
}
}  // namespace proto::message

namespace proto {

// Each of the 65 types defined above appears exactly once in this list. The function-local static
// is built on the first call, and C++ makes that initialization thread-safe. The MessageInfo()
// calls run at that moment rather than at startup, and every later call returns the same vector.
const std::vector<const TMessageInfo*>& AllMessageTypes() {
  static const std::vector<const TMessageInfo*> all = {
      &message::TRequest::MessageInfo(),
      &message::TResponse::MessageInfo(),
      &message::TResult::MessageInfo(),
      &common::TDate::MessageInfo(),
      &common::TTime::MessageInfo(),
      &common::TDateTime::MessageInfo(),
      &common::TMoney::MessageInfo(),
      &common::TOperator::MessageInfo(),
      &common::TKeyValuePair::MessageInfo(),
      &common::TTicketAdInfo::MessageInfo(),
      &common::TTicketAd::MessageInfo(),
      &ticket::TTicketRequest::MessageInfo(),
      &ticket::TTicketResponse::MessageInfo(),
      &ticket::TItem::MessageInfo(),
      &ticket::TCommodity::MessageInfo(),
      &ticket::TStornoCommodity::MessageInfo(),
      &ticket::TModifier::MessageInfo(),
      &ticket::TTax::MessageInfo(),
      &ticket::TPayment::MessageInfo(),
      &ticket::TAmounts::MessageInfo(),
      &ticket::TDomain::MessageInfo(),
      &ticket::TServices::MessageInfo(),
      &ticket::TGasOil::MessageInfo(),
      &ticket::TTaxi::MessageInfo(),
      &ticket::TParking::MessageInfo(),
      &ticket::TExtensionOptions::MessageInfo(),
      &report::TZXReport::MessageInfo(),
      &report::TSection::MessageInfo(),
      &report::TOperation::MessageInfo(),
      &report::TTax::MessageInfo(),
      &report::TTaxOperation::MessageInfo(),
      &report::TNonNullableSum::MessageInfo(),
      &report::TTicketOperation::MessageInfo(),
      &report::TPayment::MessageInfo(),
      &report::TMoneyPlacement::MessageInfo(),
      &report::TAnnulledTickets::MessageInfo(),
      &report::TRevenue::MessageInfo(),
      &report::TReportRequest::MessageInfo(),
      &report::TReportResponse::MessageInfo(),
      &report::TCloseShiftRequest::MessageInfo(),
      &report::TMoneyPlacementRequest::MessageInfo(),
      &service::TServiceRequest::MessageInfo(),
      &service::TServiceResponse::MessageInfo(),
      &service::TCommQuality::MessageInfo(),
      &service::TGeoPosition::MessageInfo(),
      &service::TSecurityStats::MessageInfo(),
      &service::TOfflinePeriod::MessageInfo(),
      &service::TServiceRequestRegInfo::MessageInfo(),
      &service::TRegInfo::MessageInfo(),
      &service::TLastDocumentInfo::MessageInfo(),
      &service::TSoftwareInformation::MessageInfo(),
      &service::TModuleInformation::MessageInfo(),
      &service::TDeviceInformation::MessageInfo(),
      &reginfo::TKkmRegInfo::MessageInfo(),
      &reginfo::TPosRegInfo::MessageInfo(),
      &reginfo::TOrgRegInfo::MessageInfo(),
      &bind_taxation::TBindedTaxation::MessageInfo(),
      &bind_taxation::TBindedTax::MessageInfo(),
      &auth::TAuthRequest::MessageInfo(),
      &auth::TAuthResponse::MessageInfo(),
      &nomenclature::TNomenclatureRequest::MessageInfo(),
      &nomenclature::TNomenclatureResponse::MessageInfo(),
      &nomenclature::TElement::MessageInfo(),
      &nomenclature::TItem::MessageInfo(),
      &nomenclature::TTax::MessageInfo(),
  };
  // The vector and the tables it points to live until the program ends, so callers may keep the
  // pointers.
  return all;
}

// Walks every type in list order and accepts two kinds of name. A package-qualified name matches
// full_name and returns at once. A short name matches class_name, and a second match ends the
// search. For example, "TZXReport" matches once, found is set, and it is returned when the loop
// ends. For "TTax", ticket::TTax is recorded first and report::TTax then returns nullptr.
// "proto.report.TTax" equals no class_name and returns when it reaches report::TTax.
const TMessageInfo* FindMessageType(std::string_view name) {
  const TMessageInfo* found = nullptr;
  for (const TMessageInfo* mi : AllMessageTypes()) {
    // An exact full-name match wins even if a short match was already recorded, because that
    // earlier match is simply discarded.
    if (mi->full_name == name) return mi;
    if (name == mi->class_name) {
      if (found != nullptr) return nullptr;  // shared by two packages: must be qualified
      found = mi;
    }
  }
  // Returns nullptr when nothing matched, or else the single type whose class name matched.
  return found;
}

}  // namespace proto
