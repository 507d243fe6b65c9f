// The OpenAPI 3.1 description of the API, served as GET /openapi.json.
//
// It is made from what the service itself uses, so that it cannot drift from the code: the
// handler table gives the paths and the access rule, the result-code table the codes, and
// the Fields() lists of the API records (uOrdalisTypes.h, uTypes.h) give the request and
// answer schemas. The register's stored form, which is written by hand, is described from
// a freshly made register. What the service cannot tell by itself, a summary and the answer
// record of each handler, is one line per handler in kOperations below.
#include <cxxabi.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <type_traits>
#include <typeinfo>

#include "uKKM.h"
#include "uOrdalis.h"

namespace ordalis {

namespace {

// ---------------------------------------------------------------- schemas of records

// Collects the record schemas under components/schemas while schemas refer to them.
class TSchemaBuilder {
 public:
  explicit TSchemaBuilder(TJson& components) : components_(components) {}

  template <class T>
  TJson Of() {
    // Each C++ type is mapped to a schema at compile time, and the order of the tests matters:
    // bool must come before the integral test, because std::is_integral_v<bool> is true and it
    // would otherwise get an integer range. The last branch takes any other type as a container of
    // value_type, so std::vector<TKKMOperator> becomes an array whose items refer to the
    // TKKMOperator record; a type with no value_type will not compile here.
    if constexpr (std::is_same_v<T, bool>) {
      return {{"type", "boolean"}};
    } else if constexpr (std::is_same_v<T, std::string>) {
      return {{"type", "string"}};
    } else if constexpr (std::is_same_v<T, double>) {
      return {{"type", "number"}};
    } else if constexpr (std::is_same_v<T, TCurrency>) {
      return {{"type", "number"}, {"description", "amount; at most 4 decimals are kept"}};
    } else if constexpr (std::is_same_v<T, TDateTime>) {
      return DateTime();
    } else if constexpr (std::is_same_v<T, TJson>) {
      // A free JSON member may be an object or null, so the schema lists both types.
      return {{"type", TJson::array({"object", "null"})}};
    } else if constexpr (std::is_enum_v<T>) {
      return Enum<T>();
    } else if constexpr (std::is_integral_v<T>) {
      // The range comes from the member's own type: std::uint32_t gives minimum 0 and maximum
      // 4294967295, std::int64_t the full signed 64-bit range.
      return {{"type", "integer"},
              {"minimum", std::numeric_limits<T>::min()},
              {"maximum", std::numeric_limits<T>::max()}};
    } else if constexpr (JsonRecord<T>) {
      // Records with a Fields() list are not inlined: they are registered once under
      // components/schemas and referred to by $ref.
      return Ref<T>();
    } else {
      return Array<typename T::value_type>();
    }
  }

  // A schema told by a sample value: for records written by hand. Numbers are "number",
  // because a sample cannot tell whole amounts from counts.
  TJson FromSample(const TJson& sample) {
    // The schema follows the JSON type of the sample value. A string that ParseJsonDateTime
    // accepts becomes the date-time schema and any other string a plain string, so a text member
    // whose sample is empty stays "string".
    switch (sample.type()) {
      case TJson::value_t::boolean:
        return {{"type", "boolean"}};
      case TJson::value_t::string: {
        TDateTime ignored;
        return ParseJsonDateTime(sample.get<std::string>(), ignored) ? DateTime()
                                                                     : TJson{{"type", "string"}};
      }
      case TJson::value_t::number_integer:
      case TJson::value_t::number_unsigned:
      case TJson::value_t::number_float:
        return {{"type", "number"}};
      // Only the first element describes the items; an empty array gives items {}, which admits
      // anything.
      case TJson::value_t::array:
        return {{"type", "array"},
                {"items", sample.empty() ? TJson::object() : FromSample(sample[0])}};
      case TJson::value_t::object: {
        TJson properties = TJson::object();
        for (const auto& [key, value] : sample.items()) properties[key] = FromSample(value);
        return {{"type", "object"}, {"properties", properties}};
      }
      default:
        return TJson::object();  // null in the sample: any value
    }
  }

  // Registers `schema` under `name` and refers to it.
  TJson Named(const std::string& name, TJson schema) {
    // The first schema stored under a name wins: RegisterSchema builds a fresh sample on every
    // call, but only the schema of the first call is kept and every later call just returns the
    // $ref.
    if (!components_.contains(name)) components_[name] = std::move(schema);
    return {{"$ref", "#/components/schemas/" + name}};
  }

 private:
  // The pattern takes a bare date, or a date with hours and minutes, optional seconds, one to
  // three fraction digits and an optional Z or ±hh:mm offset; the separator may be 'T' or a space.
  static TJson DateTime() {
    return {{"type", "string"},
            {"pattern",
             R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?)?(Z|[+-]\d{2}:\d{2})?$)"},
            {"description", "local date-time, e.g. 2024-11-22T09:05:03.042"}};
  }

  template <class T>
  static TJson Enum() {
    using U = std::underlying_type_t<T>;
    // The numbers and names of these four enums are written out here by hand, not read from the
    // enum definitions, so any change to those enums has to be made here as well.
    std::vector<std::pair<int, const char*>> values;
    if constexpr (std::is_same_v<T, TShiftState>) values = {{0, "ssClosed"}, {1, "ssOpened"}};
    if constexpr (std::is_same_v<T, TKKMLocalState>)
      values = {{0, "lsOK"}, {1, "lsValuesConflict"}};
    if constexpr (std::is_same_v<T, TPrinterType>)
      values = {{0, "ptUnknown"}, {1, "ptCOM"}, {2, "ptSystemPrinter"}, {3, "ptBluetooth"}};
    if constexpr (std::is_same_v<T, TKKMOperatorRole>)
      values = {{0, "lrUnknown"}, {1, "lrAdministrator"}, {2, "lrSeniorCashier"}, {3, "lrCashier"}};
    // An enum with no list above is described only by the range of its underlying type.
    if (values.empty()) {
      return {{"type", "integer"},
              {"minimum", std::numeric_limits<U>::min()},
              {"maximum", std::numeric_limits<U>::max()}};
    }
    // Each listed value becomes {"const": number, "title": name}, so a client sees both the number
    // sent over the wire and its name.
    TJson one_of = TJson::array();
    for (const auto& [number, name] : values)
      one_of.push_back({{"const", number}, {"title", name}});
    return {{"type", "integer"}, {"oneOf", one_of}};
  }

  template <class T>
  TJson Array() {
    return {{"type", "array"}, {"items", Of<T>()}};
  }

  template <JsonRecord T>
  TJson Ref() {
    // Records are keyed by their unqualified type name, so two records with the same name in
    // different namespaces share one entry, and the first one built wins.
    const std::string name = RecordName<T>();
    if (!components_.contains(name)) {
      // The empty placeholder is stored before the members are walked, so a member that refers
      // back to this record finds the name already present and gets a $ref instead of recursing
      // without end; the line after the walk overwrites the placeholder.
      components_[name] = TJson::object();  // a record that contains itself stops here
      TJson properties = TJson::object();
      // The fold visits every entry of the Fields() tuple in order and sets properties[field.name]
      // to the schema of that member's type.
      std::apply(
          [&](const auto&... field) { ((properties[field.name] = MemberSchema(field)), ...); },
          T::Fields());
      components_[name] = {{"type", "object"}, {"properties", properties}};
    }
    return {{"$ref", "#/components/schemas/" + name}};
  }

  template <class C, class M>
  TJson MemberSchema(const TFieldDef<C, M>&) {
    // The field definition is used only to deduce the member type M; its name and pointer are not
    // read here.
    return Of<M>();
  }

  template <class T>
  static std::string RecordName() {
    int status = 0;
    // __cxa_demangle returns memory allocated with malloc, so the unique_ptr releases it with
    // std::free. When demangling fails, status is nonzero and the raw typeid name is used instead.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : typeid(T).name();
    // Everything up to the last "::" is cut off: "ordalis::TKKMOperator" becomes "TKKMOperator".
    if (const auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
  }

  // This refers to the caller's schema map, which must outlive the builder and must stay where it
  // is while the builder is in use.
  TJson& components_;
};

// ---------------------------------------------------------------- what each handler takes

// Members read one by one by handlers that have no request record of their own.
struct TOfdIdRequest {
  std::string pin;
  std::uint32_t ofd_id = 0;
  static constexpr auto Fields() {
    return std::tuple{Field("pin", &TOfdIdRequest::pin), Field("ofd_id", &TOfdIdRequest::ofd_id)};
  }
};
struct TVendorIdRequest {
  std::string pin;
  std::string ofd_uid;  // empty = the first OFD of the list
  static constexpr auto Fields() {
    return std::tuple{Field("pin", &TVendorIdRequest::pin),
                      Field("ofd_uid", &TVendorIdRequest::ofd_uid)};
  }
};
struct TOFDListRequest {
  std::string pin;
  std::string uid;  // empty = every OFD
  static constexpr auto Fields() {
    return std::tuple{Field("pin", &TOFDListRequest::pin), Field("uid", &TOFDListRequest::uid)};
  }
};
struct TPinRequest {
  std::string pin;
  static constexpr auto Fields() { return std::tuple{Field("pin", &TPinRequest::pin)}; }
};
// Gives {"type":"object","properties":{}}: the GET of such a handler has no query parameters and
// its POST body has no members.
struct TEmptyRequest {
  static constexpr auto Fields() { return std::tuple{}; }
};
// Every member is a string, so every one of them can also be given as a GET query parameter; pin
// is the exception for guarded handlers.
struct TLogFileRequest {
  std::string pin;
  std::string kkm;       // a register's ofd_id: its log instead of the service's
  std::string database;  // present: the storage log
  std::string date;      // yyyy-mm-dd; empty = today
  static constexpr auto Fields() {
    return std::tuple{Field("pin", &TLogFileRequest::pin), Field("kkm", &TLogFileRequest::kkm),
                      Field("database", &TLogFileRequest::database),
                      Field("date", &TLogFileRequest::date)};
  }
};

using TSchemaFn = TJson (*)(TSchemaBuilder&);
template <class T>
TJson SchemaFn(TSchemaBuilder& b) {
  return b.Of<T>();
}

// The register as stored, told by a new one.
TJson RegisterSchema(TSchemaBuilder& b) {
  // The default-constructed register's AsJSONObject output is the sample. Its numbers all become
  // "number" and its null members become {}, which admits any value.
  TKKMObject sample;
  return b.Named("TKKMObject", b.FromSample(sample.AsJSONObject()));
}
TJson RegisterListSchema(TSchemaBuilder& b) {
  // The list is left inline; only the register schema inside it is registered by name.
  return {{"type", "array"}, {"items", RegisterSchema(b)}};
}
// SaveKKM takes the caller-settable fields of the register.
TJson SaveKKMRequestSchema(TSchemaBuilder& b) {
  TKKMObject sample;
  TJson stored = sample.AsJSONObject();
  // pin is given the sample "text", which does not parse as a date-time, so it is described as a
  // plain string.
  TJson fields = {{"pin", "text"}};
  // A name from SaveKKMFields that the stored form lacks is silently left out of the request
  // schema.
  for (const char* name : TOrdalisProcessor::SaveKKMFields())
    if (stored.contains(name)) fields[name] = stored[name];
  return b.Named("TSaveKKMRequest", b.FromSample(fields));
}
TJson OkSchema(TSchemaBuilder&) { return {{"type", "string"}, {"const", "ok"}}; }
TJson DocumentSchema(TSchemaBuilder& b) {
  // GetDocument answers with whichever answer type the stored document had, so the schema admits
  // any of the three records.
  return {{"anyOf", TJson::array({b.Of<TExtendedTicketResponse>(), b.Of<TExtendedReportResponse>(),
                                  b.Of<TExtendedResponse>()})}};
}

// The kind decides the 200 response: akEnvelope gives the JSON envelope, while akPng and akZip
// give a binary body.
enum TAnswerKind { akEnvelope, akPng, akZip };

struct TOperationDoc {
  const char* Name;
  const char* Summary;
  TSchemaFn Request;
  // nullptr is allowed only where there is no envelope (the PNG and ZIP rows); OpenApiDocument
  // tests this pointer before calling it, but it calls Request without a test.
  TSchemaFn Answer;  // response_data of a successful answer
  TAnswerKind Kind;
  // These are copied in table order into x-result-codes and into the description text; duplicates
  // are not removed.
  std::vector<int> Codes;  // result codes the operation answers besides 0 and the access check
};

// clang-format off
const std::vector<TOperationDoc> kOperations = {
    {"Ping", "Answers ok.", SchemaFn<TEmptyRequest>, OkSchema, akEnvelope, {}},
    {"GetVersionInfo", "The version and the start time.", SchemaFn<TEmptyRequest>,
     SchemaFn<TVersionRecordResponse>, akEnvelope, {}},
    {"GetOFDList", "The OFDs the service knows.", SchemaFn<TOFDListRequest>,
     SchemaFn<std::vector<TSimpleOFDRecord>>, akEnvelope, {}},
    {"GetVendorId", "A fresh factory number for a register of an OFD.", SchemaFn<TVendorIdRequest>,
     SchemaFn<TVendorIdRecord>, akEnvelope, {78}},
    {"SaveKKM", "Adds or changes a register and fetches its registration data from its OFD.",
     SaveKKMRequestSchema, RegisterSchema, akEnvelope, {2, 17, 19, 20, 61, 71, 73, 78}},
    {"GetKKMList", "The registers the caller owns or is bound to.", SchemaFn<TOfdIdRequest>,
     RegisterListSchema, akEnvelope, {19}},
    {"DeleteKKM", "Deletes a register.", SchemaFn<TOfdIdRequest>, OkSchema, akEnvelope,
     {10, 17, 61, 67, 69, 71, 76}},
    {"SaveOperator", "Adds (id 0) or changes an operator.", SchemaFn<TKKMOperator>,
     SchemaFn<TKKMOperator>, akEnvelope, {11, 12, 13, 19, 73}},
    {"DeleteOperator", "Deletes an operator.", SchemaFn<TKKMOperator>, OkSchema, akEnvelope,
     {15, 16, 19, 73}},
    {"GetOperatorList", "The caller and the operators he created.", SchemaFn<TPinRequest>,
     SchemaFn<std::vector<TKKMOperator>>, akEnvelope, {19}},
    {"TradeOperation", "A sale, purchase or return.", SchemaFn<TSimpleTicketRequest>,
     SchemaFn<TExtendedTicketResponse>, akEnvelope,
     {2, 17, 18, 19, 20, 36, 44, 45, 46, 48, 49, 50, 52, 53, 55, 56, 57, 58, 59, 63, 64, 65, 68,
      69, 70, 72, 73, 77, 81, 82, 84, 88, 89, 93}},
    {"MoneyPlacement", "A cash deposit or withdrawal.", SchemaFn<TSimpleMoneyPlacementRequest>,
     SchemaFn<TExtendedResponse>, akEnvelope, {2, 17, 18, 19, 20, 36, 53, 58, 68, 69, 70, 72, 73, 84, 93}},
    {"ZXReport", "An X or Z report, or the section or operator report.",
     SchemaFn<TSimpleReportRequest>, SchemaFn<TExtendedReportResponse>, akEnvelope,
     {2, 4, 17, 18, 19, 20, 36, 62, 68, 69, 70, 72, 73, 84, 93}},
    {"GetTransaction", "One journal entry with its full message.", SchemaFn<TTransactionRequest>,
     SchemaFn<TTransactionResponse>, akEnvelope, {17, 19, 37, 72, 73}},
    {"GetTransactionList", "Journal entries with summaries, newest first.",
     SchemaFn<TTransactionListRequest>, SchemaFn<std::vector<TTransactionResponse>>, akEnvelope,
     {17, 19, 72, 73}},
    {"GetDocument", "A receipt or report answer again, printed again on request.",
     SchemaFn<TSimpleReprintRequest>, DocumentSchema, akEnvelope, {2, 17, 19, 37, 68, 69, 70, 72, 73}},
    {"GetDocumentImage", "A receipt or report as a PNG picture.", SchemaFn<TSimpleReprintRequest>,
     nullptr, akPng, {2, 17, 19, 37, 68, 69, 70, 72, 73}},
    {"GetLogFile", "A day's log file as a ZIP archive.", SchemaFn<TLogFileRequest>, nullptr, akZip,
     {}},
    {"GetPrinterList", "Serial ports, system printers and paired Bluetooth devices.",
     SchemaFn<TPinRequest>, SchemaFn<std::vector<TPrinterEntity>>, akEnvelope, {}},
};

// Request headers that operations read, one line each:
//   {"Header-Name", "what it does", {"Operation", ...}},
struct THeaderDoc {
  const char* Name;
  const char* Description;
  std::vector<const char*> Operations;
};
// Operation names here are matched against handler names without regard to case, and each header
// becomes an optional header parameter of both the GET and the POST.
const std::vector<THeaderDoc> kRequestHeaders = {
    {"Idempotency-Key",
     "1 to 64 printable characters naming this request; a repeat with the same key gets the "
     "first request's answer again and makes no new document (code 93 when the body differs)",
     {"TradeOperation", "MoneyPlacement", "ZXReport"}},
};
// clang-format on

const TOperationDoc* FindDoc(const std::string& name) {
  // A handler with no row gets nullptr, and OpenApiDocument then gives it an empty summary, an
  // empty request and an envelope answer whose data is {}.
  for (const TOperationDoc& doc : kOperations)
    if (EqualNoCase(doc.Name, name)) return &doc;
  return nullptr;
}

std::string RolesText(TRoleSet roles) {
  // A role set of 0 marks a handler that takes no access code. Otherwise the admitted roles are
  // listed in a fixed order: administrators and cashiers give "…of administrators, cashiers".
  if (roles == 0) return "anybody, without access code";
  std::string text;
  const std::pair<TKKMOperatorRole, const char*> names[] = {{lrAdministrator, "administrators"},
                                                            {lrSeniorCashier, "senior cashiers"},
                                                            {lrCashier, "cashiers"}};
  for (const auto& [role, name] : names) {
    if ((roles & RoleBit(role)) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return "operators with the access code (member `pin`) of " + text;
}

// The same three roles in the same order, but with the enum names, for the machine-readable
// x-access-roles.
TJson RoleNames(TRoleSet roles) {
  TJson list = TJson::array();
  const std::pair<TKKMOperatorRole, const char*> names[] = {{lrAdministrator, "lrAdministrator"},
                                                            {lrSeniorCashier, "lrSeniorCashier"},
                                                            {lrCashier, "lrCashier"}};
  for (const auto& [role, name] : names)
    if ((roles & RoleBit(role)) != 0) list.push_back(name);
  return list;
}

// Each code is followed by its name from ResultCodeName, separated by commas: {2, 17} gives "2
// <name of 2>, 17 <name of 17>".
std::string CodesText(const std::vector<int>& codes) {
  std::string text;
  for (int code : codes) {
    if (!text.empty()) text += ", ";
    text += std::to_string(code) + " " + ResultCodeName(code);
  }
  return text;
}

TJson EnvelopeWith(const TJson& data, int code) {
  // allOf narrows the shared Envelope: response_code is fixed to `code` and response_data gets the
  // answer's schema, while message keeps the Envelope's definition.
  return {{"allOf",
           TJson::array({{{"$ref", "#/components/schemas/Envelope"}},
                         {{"type", "object"},
                          {"properties",
                           {{"response_code", {{"const", code}}}, {"response_data", data}}}}})}};
}

TJson JsonContent(const TJson& schema) { return {{"application/json", {{"schema", schema}}}}; }

// One operation (GET or POST) of a handler.
TJson Operation(const TOrdalisProcessor::THandlerEntry& entry, const TOperationDoc* doc,
                const TJson& request, const TJson& answer, bool post) {
  const std::string name = entry.Name;
  TJson op = TJson::object();
  // The POST takes the bare handler name and the GET adds "_get", so the two operationIds of one
  // path stay unique within the document.
  op["operationId"] = name + (post ? "" : "_get");
  op["summary"] = doc ? doc->Summary : "";
  op["description"] =
      std::string("Access: ") + RolesText(entry.Roles) + "." +
      (doc && !doc->Codes.empty() ? " Result codes besides 0: " + CodesText(doc->Codes) + "." : "");
  op["x-access-roles"] = RoleNames(entry.Roles);
  // The codes are listed in a fixed order: 0 first, then rcInvalidAccessCode only for guarded
  // handlers, then the row's own codes.
  TJson codes = TJson::array({0});
  if (entry.Roles != 0) codes.push_back(rcInvalidAccessCode);
  if (doc)
    for (int code : doc->Codes) codes.push_back(code);
  op["x-result-codes"] = codes;
  // Only guarded handlers refer to the pin scheme; a public one has no security entry at all.
  if (entry.Roles != 0) op["security"] = TJson::array({{{"pin", TJson::array()}}});

  TJson parameters = TJson::array();
  for (const THeaderDoc& header : kRequestHeaders) {
    for (const char* operation : header.Operations) {
      if (!EqualNoCase(operation, name)) continue;
      parameters.push_back({{"name", header.Name},
                            {"in", "header"},
                            {"required", false},
                            {"description", header.Description},
                            {"schema", {{"type", "string"}}}});
    }
  }
  // The body is optional, and its schema is the request as given, which is usually a $ref to the
  // record.
  if (post) {
    op["requestBody"] = {{"required", false}, {"content", JsonContent(request)}};
  } else if (const TJson* props =
                 request.is_object() ? FindKeyNoCase(request, "properties") : nullptr) {
    // Query values arrive as texts, so only text members can be given this way.
    for (const auto& [member, schema] : props->items()) {
      // For a guarded handler, pin is already declared as a query parameter by the security
      // scheme; a public handler that has a pin member keeps it here.
      if (member == "pin" && entry.Roles != 0) continue;  // the security scheme names it
      // Only members whose schema is literally of type "string" can be query parameters;
      // date-times qualify too, because they are strings with a pattern. For GetKKMList, ofd_id is
      // an integer and pin is left to the security scheme, so its GET lists no query parameter.
      if (schema.value("type", TJson()) != "string") continue;
      parameters.push_back({{"name", member},
                            {"in", "query"},
                            {"required", false},
                            {"schema", {{"type", "string"}}}});
    }
  }
  // When no header or query parameter applies, the key is omitted rather than written as an empty
  // list.
  if (!parameters.empty()) op["parameters"] = parameters;

  TJson responses = TJson::object();
  // A handler with no documentation row is described as a plain envelope answer.
  const TAnswerKind kind = doc ? doc->Kind : akEnvelope;
  if (kind == akPng) {
    responses["200"] = {
        {"description", "The picture."},
        {"content",
         {{"image/png", {{"schema", {{"type", "string"}, {"contentMediaType", "image/png"}}}}}}}};
  } else if (kind == akZip) {
    // The body is declared under the media type application/save and described as a ZIP archive
    // through contentMediaType.
    responses["200"] = {
        {"description", "The log file in a ZIP archive."},
        {"content",
         {{"application/save",
           {{"schema", {{"type", "string"}, {"contentMediaType", "application/zip"}}}}}}}};
    responses["404"] = {{"description", "No such log file; the reason as plain text."},
                        {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}};
  } else {
    responses["200"] = {{"description", "Done; response_code 0."},
                        {"content", JsonContent(EnvelopeWith(answer, 0))}};
  }
  // The 403 response is listed only where an access code is checked.
  if (entry.Roles != 0)
    responses["403"] = {{"description", "Unknown access code or a role not admitted; code 5."},
                        {"content", JsonContent({{"$ref", "#/components/schemas/Envelope"}})}};
  responses["default"] = {
      {"description", "Refused or failed: the envelope with the result code and its name."},
      {"content", JsonContent({{"$ref", "#/components/schemas/Envelope"}})}};
  op["responses"] = responses;
  return op;
}

// The schema of response_code: every code of the result-code table with its name.
TJson ResultCodeSchema() {
  // The codes 0 through kResultCodeCount - 1 are taken to be contiguous, and each one is given its
  // name as a title.
  TJson one_of = TJson::array();
  for (int code = 0; code < kResultCodeCount; ++code)
    one_of.push_back({{"const", code}, {"title", ResultCodeName(code)}});
  return {{"type", "integer"}, {"oneOf", one_of}};
}

}  // namespace

// Builds the whole document on every call: the info block, the shared ResultCode and Envelope
// schemas, then one path per entry of FHandlers with both a GET and a POST, then the hand-written
// /metrics and /openapi.json paths. Record schemas are added to `schemas` by the builder as each
// handler's schemas are built.
TJson TOrdalisProcessor::OpenApiDocument() const {
  TJson doc = TJson::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = {
      {"title", "Ordalis"},
      {"version", kOrdalisVersionName},
      {"description",
       "Fiscal cash-register service. Every operation is named by its path and may be called "
       "as a POST with a JSON body or as a GET with query parameters (their values arrive as "
       "texts). Keys are matched without regard to case; unknown keys are ignored. Every "
       "answer is the envelope response_code, response_data, message. Methods other than GET "
       "and POST answer 400 with code 1, unknown paths 404 with code 3."}};
  // The builder writes into this map, so it is moved into components only at the end, after the
  // last builder call; moving it earlier would leave the builder writing into a moved-from object.
  TJson schemas = TJson::object();
  schemas["ResultCode"] = ResultCodeSchema();
  schemas["Envelope"] = {
      {"type", "object"},
      {"required", TJson::array({"response_code", "response_data", "message"})},
      {"properties",
       {{"response_code", {{"$ref", "#/components/schemas/ResultCode"}}},
        {"response_data", {{"description", "the answer's data, or the name of the result code"}}},
        {"message", {{"type", "string"}, {"description", "localized text of the result code"}}}}}};
  TJson components = TJson::object();
  components["securitySchemes"] = {
      {"pin",
       {{"type", "apiKey"},
        {"in", "query"},
        {"name", "pin"},
        {"description",
         "The operator's access code: the query parameter pin of a GET, or "
         "the member pin of a POST body."}}}};

  TSchemaBuilder builder(schemas);
  TJson paths = TJson::object();
  for (const THandlerEntry& entry : FHandlers) {
    const TOperationDoc* op = FindDoc(entry.Name);
    // Without a row, the request is an empty object with no properties: the GET gets no query
    // parameters and the POST body schema is {}.
    TJson request = op ? op->Request(builder) : TJson::object();
    TJson answer = op && op->Answer ? op->Answer(builder) : TJson::object();
    // The GET parameters come from the request record's own members.
    TJson resolved = request;
    std::string record;
    // When the request is a $ref, record becomes the text after its last '/', and resolved becomes
    // a copy of that record's schema, which Ref has already stored in schemas.
    if (request.contains("$ref")) {
      const std::string ref = request["$ref"];
      record = ref.substr(ref.rfind('/') + 1);
      resolved = schemas[record];
    }
    // The access code travels in the body beside the record's own members (SaveOperator
    // takes an operator, whose fields have no pin).
    if (entry.Roles != 0 && resolved.contains("properties") &&
        FindKeyNoCase(resolved["properties"], "pin") == nullptr) {
      TJson properties = {{"pin", {{"type", "string"}}}};
      // update copies every member of the record over the single pin entry; there is no clash,
      // because the test above has already found no pin.
      properties.update(resolved["properties"]);
      resolved["properties"] = properties;
      request = builder.Named(record + "Request", resolved);
    }
    TJson item = TJson::object();
    // The GET is given the inline schema, since its query parameters are read from the properties;
    // the POST keeps the $ref form, or the new "<record>Request" form.
    item["get"] = Operation(entry, op, resolved, answer, false);
    item["post"] = Operation(entry, op, request, answer, true);
    paths["/" + std::string(entry.Name)] = item;
  }
  // /metrics and /openapi.json are served by ServeExtraPath, outside the handler table, so they
  // are described here by hand and take no access code.
  paths["/metrics"] = {
      {"get",
       {{"operationId", "metrics"},
        {"summary", "Figures of the service in the Prometheus text format."},
        {"description", "No access code; the setting metrics_addresses may limit the callers."},
        {"responses",
         {{"200",
           {{"description", "The figures."},
            {"content", {{"text/plain", {{"schema", {{"type", "string"}}}}}}}}},
          {"403",
           {{"description", "The caller's address is not in metrics_addresses; code 5."},
            {"content", JsonContent({{"$ref", "#/components/schemas/Envelope"}})}}}}}}}};
  paths["/openapi.json"] = {
      {"get",
       {{"operationId", "openapi"},
        {"summary", "This description."},
        {"responses",
         {{"200",
           {{"description", "The OpenAPI document."},
            {"content", {{"application/json", {{"schema", {{"type", "object"}}}}}}}}}}}}}};
  doc["paths"] = paths;
  components["schemas"] = std::move(schemas);
  doc["components"] = std::move(components);
  return doc;
}

}  // namespace ordalis
