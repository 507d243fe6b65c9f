// Wire compatibility with libprotobuf, in both directions: what we encode, libprotobuf
// parses to the same values and encodes to the same bytes; what libprotobuf encodes, we
// decode to the same values and encode to the same bytes. Values are compared through the
// JSON form, which libprotobuf's reflection rebuilds field by field.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures.h"
#include "hex.h"
#include "message.pb.h"
#include "proto_message.h"
#include "uProtoJson.h"

namespace {

using google::protobuf::FieldDescriptor;
using Json = nlohmann::ordered_json;

// Declared ahead because it and RefToJson call each other for nested messages.
Json RefScalar(const google::protobuf::Message& m, const FieldDescriptor* f, int index);

// The JSON form of a libprotobuf message, by the same rule as ours.
Json RefToJson(const google::protobuf::Message& m) {
  // Fields are taken from the descriptor, not only the set ones, so every field appears in the
  // output and unset ones carry their default value; this matches our JSON form only because ours
  // also writes every field.
  const auto* d = m.GetDescriptor();
  std::vector<const FieldDescriptor*> fields;
  for (int i = 0; i < d->field_count(); ++i) fields.push_back(d->field(i));
  // Declaration order in the schema can differ from field numbers. Sorting by number gives the key
  // order our JSON uses, and since the comparison is on dumped text, key order matters.
  std::sort(fields.begin(), fields.end(),
            [](auto* a, auto* b) { return a->number() < b->number(); });
  Json out = Json::object();
  for (const FieldDescriptor* f : fields) {
    // All singular fields come first, then all repeated ones. For example, a repeated field
    // numbered 1 and a singular field numbered 2 come out with field 2's key first and field 1's
    // name plus List last.
    if (!f->is_repeated()) out[f->name()] = RefScalar(m, f, -1);
  }
  for (const FieldDescriptor* f : fields) {
    if (!f->is_repeated()) continue;
    Json a = Json::array();
    // An empty repeated field still gets its key, with an empty array.
    for (int i = 0; i < m.GetReflection()->FieldSize(m, f); ++i) a.push_back(RefScalar(m, f, i));
    out[f->name() + "List"] = std::move(a);
  }
  return out;
}

// Index -1 reads the singular value; 0 or above reads that element of a repeated field.
Json RefScalar(const google::protobuf::Message& m, const FieldDescriptor* f, int i) {
  const auto* r = m.GetReflection();
  const bool rep = i >= 0;
  // Only the C++ kinds listed here are handled; signed 64-bit and floating point fields fall to
  // the default case.
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64:
      return rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f);
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
    // string and bytes fields share CPPTYPE_STRING; only the declared type tells them apart.
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, f, i) : r->GetString(m, f);
      if (f->type() != FieldDescriptor::TYPE_BYTES) return s;
      // Bytes become an array of values from 0 to 255. The unsigned char loop variable keeps bytes
      // above 127 from turning negative, so 0xFF gives 255, not -1.
      Json a = Json::array();
      for (unsigned char c : s) a.push_back(static_cast<unsigned>(c));
      return a;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // For an unset singular message, libprotobuf's GetMessage returns the default instance, so
      // the nested object is still written with default values.
      return RefToJson(rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f));
    default:
      // The failure is recorded but the walk goes on; null in the JSON then makes the comparison
      // fail as well.
      ADD_FAILURE() << "kind not in the schema: " << f->full_name();
      return nullptr;
  }
}

// What we encode, libprotobuf parses (required fields included) to the same values and
// writes back byte for byte.
template <class Ref>
void ExpectLibprotobufReads(const proto::TAbstractProtoBufClass& ours) {
  // Direction one: our bytes are the input to both checks below.
  const std::string bytes = ours.SaveToBytes();
  Ref ref;
  // ParseFromString fails when a required field is absent, and the streamed message names which
  // one.
  ASSERT_TRUE(ref.ParseFromString(bytes)) << ref.InitializationErrorString();
  // Both sides are dumped with indent 1, so a mismatch shows as a line-by-line diff in the failure
  // output.
  EXPECT_EQ(RefToJson(ref).dump(1), proto::MessageToJson(ours).dump(1));
  // Byte equality needs our writer to emit fields in the same order and with the same varint
  // lengths as libprotobuf. The hex form makes the first differing byte easy to find.
  EXPECT_EQ(proto_test::Hex(ref.SerializeAsString()), proto_test::Hex(bytes));
}

TEST(ProtoReference, LibprotobufReadsWhatWeWrite) {
  ExpectLibprotobufReads<ref::message::TRequest>(proto_fixtures::MakeReceiptRequest(20));
  ExpectLibprotobufReads<ref::message::TResponse>(proto_fixtures::MakeRegInfoResponse());
  ExpectLibprotobufReads<ref::report::TZXReport>(proto_fixtures::MakeZReport());

  // Hand-built requests reach value limits beyond those in the fixtures.
  proto::message::TRequest close;
  close.set_command(proto::message::COMMAND_CLOSE_SHIFT);
  close.close_shift.close_time.FromDateTime(ordalis::TDateTime::FromParts(2024, 2, 29, 23, 0, 1));
  // Submessage members are assigned directly rather than through a setter, so each one is marked
  // present afterwards by its field number. These are 1, 5 and 6 here, 3 for close_shift in the
  // request, and 1 and 3 in the money placement with 7 in its request.
  close.close_shift.SetFieldHasValue(1, true);
  close.close_shift.set_is_offline(true);
  close.close_shift.set_fr_shift_number(42);
  close.close_shift.set_withdraw_money(true);
  close.close_shift.z_report = proto_fixtures::MakeZReport();
  close.close_shift.SetFieldHasValue(5, true);
  // Code 0 is the default value; setting it inside a submessage marked present checks that such a
  // value survives the round trip.
  close.close_shift.operator_.set_code(0);
  close.close_shift.operator_.set_name("auto_close_shift");
  close.close_shift.SetFieldHasValue(6, true);
  // The largest uint64, whose varint takes the full ten bytes.
  close.close_shift.set_printed_document_number(18446744073709551615ull);
  close.SetFieldHasValue(3, true);
  ExpectLibprotobufReads<ref::message::TRequest>(close);

  proto::message::TRequest money;
  money.set_command(proto::message::COMMAND_MONEY_PLACEMENT);
  auto& mp = money.money_placement;
  mp.datetime.FromDateTime(ordalis::TDateTime::FromParts(2024, 1, 1, 0, 0, 0));
  mp.SetFieldHasValue(1, true);
  mp.set_operation(proto::report::MONEY_PLACEMENT_WITHDRAWAL);
  mp.sum.FromCurrency(ordalis::TCurrency::FromRaw(1000000000));
  mp.SetFieldHasValue(3, true);
  // The largest uint32, a five-byte varint.
  mp.set_fr_shift_number(4294967295u);
  money.SetFieldHasValue(7, true);
  ExpectLibprotobufReads<ref::message::TRequest>(money);
}

// What libprotobuf encodes (from text form), we decode to the same values and re-encode to
// the same bytes.
template <class Ours, class Ref>
void ExpectWeRead(const std::string& text) {
  // Direction two: libprotobuf's bytes, built from text form, are the input.
  Ref ref;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &ref)) << text;
  // Text form may leave required fields out. Without this check the reference bytes could be
  // incomplete, and the failure would wrongly point at our decoder.
  ASSERT_TRUE(ref.IsInitialized()) << ref.InitializationErrorString();
  const std::string bytes = ref.SerializeAsString();
  Ours ours;
  // No result of LoadFromBytes is checked here, so a decode problem shows only in the two
  // comparisons below.
  ours.LoadFromBytes(bytes);
  EXPECT_EQ(proto::MessageToJson(ours).dump(1), RefToJson(ref).dump(1));
  // Re-encoding what we decoded must reproduce libprotobuf's bytes exactly, which also proves
  // nothing was dropped while loading.
  EXPECT_EQ(proto_test::Hex(ours.SaveToBytes()), proto_test::Hex(bytes));
}

// A money value in text form, spliced into the texts below wherever a money submessage is needed.
const char* kMoney = "{ bills: 1 coins: 50 }";

TEST(ProtoReference, WeReadWhatLibprotobufWrites) {
  // A date-time in text form, spliced into each date-time field of the texts below.
  const std::string dt =
      "{ date { year: 2024 month: 12 day: 31 } time { hour: 23 minute: 59 second: 58 } }";
  // The receipt text holds range limits. 4294967295 and 18446744073709551615 are the uint32 and
  // uint64 maxima. tenantId -2147483648 is the int32 minimum, which libprotobuf writes as a
  // ten-byte sign-extended varint.
  const std::string m = kMoney;
  // A receipt with every kind of item, every domain and every extension.
  ExpectWeRead<proto::message::TRequest, ref::message::TRequest>(
      "command: COMMAND_TICKET ticket { operation: OPERATION_SELL_RETURN date_time " + dt +
      " operator { code: 4294967295 name: 'Кассир' }"
      " domain { type: DOMAIN_TAXI services { account_number: 'A1' }"
      "  gasoil { correction_number: 'c' correction_sum " +
      m +
      " card_number: '4400' }"
      "  taxi { car_number: '777ABC02' is_order: true current_fee " +
      m +
      " }"
      "  parking { begin_time " +
      dt + " end_time " + dt +
      " } }"
      " items { type: ITEM_TYPE_COMMODITY commodity { code: 18446744073709551615 name: 'n'"
      "  section_code: '1' quantity: 2500 price " +
      m + " sum " + m + "  taxes { tax_type: 100 taxation_type: 103 percent: 12000 sum " + m +
      " is_in_total_sum: false }"
      "  excise_stamp: 'e' auxiliary { key: 'k' value: 'v' } auxiliary { key: 'k2' }"
      "  physical_label: 'p' product_id: 'pid' barcode: 'b' measure_unit_code: '796' } }"
      " items { type: ITEM_TYPE_STORNO_COMMODITY storno_commodity { name: 's' section_code: '2'"
      "  quantity: 1 price " +
      m + " sum " + m + " taxes { tax_type: 100 percent: 0 sum " + m +
      "  is_in_total_sum: true } excise_stamp: 'x' auxiliary { key: 'a' } physical_label: 'l'"
      "  product_id: 'i' barcode: 'c' measure_unit_code: '166' } }"
      " items { type: ITEM_TYPE_MARKUP markup { name: 'up' sum " +
      m +
      " } }"
      " items { type: ITEM_TYPE_STORNO_MARKUP storno_markup { sum " +
      m +
      " } }"
      " items { type: ITEM_TYPE_DISCOUNT discount { sum " +
      m +
      " auxiliary { key: 'd' } } }"
      " items { type: ITEM_TYPE_STORNO_DISCOUNT storno_discount { sum " +
      m +
      " } }"
      " payments { type: PAYMENT_MOBILE sum " +
      m + " } payments { type: PAYMENT_TARE sum " + m +
      " }"
      " taxes { tax_type: 100 percent: 12000 sum " +
      m +
      " is_in_total_sum: true }"
      " amounts { total " +
      m + " taken " + m + " change " + m + " markup { sum " + m + " } discount { name: 'd' sum " +
      m +
      " } }"
      " extension_options { customer_email: 'a@b.kz' customer_phone: '+77010000000'"
      "  auxiliary { key: 'x' value: 'y' } customer_iin_or_bin: '880101300123' }"
      " offline_ticket_number: 9 printed_document_number_old: '100' printed_ticket: 'http://q'"
      " ad_infos { type: TICKET_AD_INFO version: 3 } fr_shift_number: 1"
      " shift_document_number: 2 printed_document_number: 3 }"
      " service { comm_quality { avg_connect_time: 1 avg_ping: 2 loss_ratio: 3 }"
      "  security_stats { geo_position { latitude: -43250000 longitude: 76950000 } os_version: 'L' "
      "}"
      "  offline_period { begin_time " +
      dt + " end_time " + dt +
      " } nomenclature_version: 5"
      "  ticket_ad_infos { type: TICKET_AD_POS version: 1 } get_reg_info: false"
      "  get_binded_taxation: true marker: 77 software_information_old: '\\001\\377'"
      "  software_information { module_infos { name: 'ordalis' version: '1.0' build_info: 'b'"
      "   device_info { manufacturer: 'm' model: 'x' firmware_version: 'f' }"
      "   extended_info { key: 'k' } build_arch: 'x86_64' } hardware_arch: 'x86_64'"
      "   os_family: 'Linux' os_version: '6' os_extended_info: 'e' runtime_version: 'r'"
      "   partner_id: 8 }"
      "  reg_info { kkm { fns_kkm_id: '1' } org { tenantId: -2147483648 } }"
      "  auxiliary { key: 'z' } }"
      " nomenclature { current_version: 3 } auth { login: 'l' password: 'p' }");

  // A report request with a nested shift report, taxes broken down by operation turnover, a cash
  // sum and revenue.
  ExpectWeRead<proto::message::TRequest, ref::message::TRequest>(
      "command: COMMAND_REPORT report { report: REPORT_OPERATORS date_time " + dt +
      " is_offline: false zx_report { date_time " + dt +
      " shift_number: 1"
      " taxes { tax_type: 100 percent: 12000 operations { operation: OPERATION_BUY turnover " +
      m + " sum " + m + " } } cash_sum " + m + " revenue { sum " + m + " is_negative: false } } }");

  // A response covering the result, nomenclature with one group and one item, service data, and an
  // auth result whose repeated scalar roles holds 1, 2 and 255.
  ExpectWeRead<proto::message::TResponse, ref::message::TResponse>(
      "command: COMMAND_TICKET result { result_code: 0 result_text: 'ok' }"
      " ticket { ticket_number: '1234567890' qr_code: 'http://consumer/?i=1&f=2' }"
      " report { report: REPORT_Z }"
      " nomenclature { version: 2 created_time " +
      dt +
      " result: RESULT_TYPE_NO_VERSION"
      "  elements { type: GROUP title: 'g' id: 1 }"
      "  elements { type: ITEM title: 'i' parent_group_id: 1 id: 2 item { article: 'a' barcode: 'b'"
      "   description: 'd' purchase_price " +
      m + " sell_price " + m +
      " discount_percent: 1"
      "   discount_sum " +
      m + " markup_percent: 2 markup_sum " + m +
      "   taxes { taxation_type: 100 tax_type: 100 tax_percent: 12000 } measure_count: 1"
      "   measure_title: 'шт' measure_fractional: true measure_unit_code: '796' } } }"
      " service { ticket_ads { info { type: TICKET_AD_KKM version: 9 } text: 't' }"
      "  binded_taxation { taxation_type: 101 taxes { tax_type: 100 percent: 0 } }"
      "  last_document_info { fr_shift_number: 3 } }"
      " auth { result: RESULT_TYPE_INVALID_LOGIN_PASSWORD operator_code: 1 operator_name: 'o'"
      "  roles: 1 roles: 2 roles: 255 }");
}

}  // namespace
