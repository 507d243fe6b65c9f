// The JSON form of messages and the stored form of registration data.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "hex.h"
#include "proto_message.h"
#include "uProtoJson.h"

namespace {

// Collects an object's keys in the order ordered_json keeps them, so tests can check the field
// order the writer produced.
std::vector<std::string> Keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ProtoJson, WholeFormOfASmallMessageIgnoresPresence) {
  proto::ticket::TModifier m;
  m.set_name("Жеңілдік");
  m.sum.set_bills(5);  // flag of sum left clear: written anyway
  m.taxes.push_back(proto_fixtures::MakeTicketTax(1234));
  // Each nested message is written in full with zero defaults, as the tax's sum shows. An empty
  // repeated field still appears as an empty array under its name plus "List".
  EXPECT_EQ(proto::MessageToJsonText(m),
            R"({"name":"Жеңілдік","sum":{"bills":5,"coins":0},"taxesList":[{"tax_type":100,)"
            R"("taxation_type":100,"percent":12000,"sum":{"bills":0,"coins":12},)"
            R"("is_in_total_sum":true}],"auxiliaryList":[]})");
}

TEST(ProtoJson, NonRepeatedFieldsFirstThenListsInSchemaOrder) {
  proto::message::TRequest r = proto_fixtures::MakeReceiptRequest(2);
  auto j = proto::MessageToJson(r.ticket);
  // Single fields come first in schema order, then every repeated field with a "List" suffix,
  // wherever the lists sit in the schema.
  EXPECT_EQ(Keys(j),
            (std::vector<std::string>{
                "operation", "date_time", "operator", "domain", "amounts", "extension_options",
                "offline_ticket_number", "printed_document_number_old", "printed_ticket",
                "fr_shift_number", "shift_document_number", "printed_document_number", "itemsList",
                "paymentsList", "taxesList", "ad_infosList"}));
  EXPECT_EQ(
      j["date_time"].dump(),
      R"({"date":{"year":2024,"month":11,"day":22},"time":{"hour":9,"minute":5,"second":3}})");
  EXPECT_EQ(j["itemsList"].size(), 4u);  // two commodities, a discount and a markup
  EXPECT_EQ(j["itemsList"][1]["type"], 5);
  EXPECT_EQ(j["operation"], 2);  // enumerations are numbers

  auto z = proto::MessageToJson(proto_fixtures::MakeZReport());
  EXPECT_EQ(Keys(z), (std::vector<std::string>{
                         "date_time", "shift_number", "annulled_tickets", "cash_sum", "revenue",
                         "open_shift_time", "close_shift_time", "checksum", "sectionsList",
                         "operationsList", "discountsList", "markupsList", "total_resultList",
                         "taxesList", "start_shift_non_nullable_sumsList", "ticket_operationsList",
                         "money_placementsList", "non_nullable_sumsList"}));
  EXPECT_EQ(z["revenue"].dump(), R"({"sum":{"bills":150,"coins":25},"is_negative":true})");

  proto::auth::TAuthResponse a;
  a.roles = {1, 2};
  proto::ticket::TTicketResponse t;
  // A bytes field is written as a JSON array of byte values, so 0x01 and 0xFF give [1,255].
  t.set_qr_code(std::string("\x01\xFF", 2));
  // Unset scalars still appear with their defaults, 0 and the empty string.
  EXPECT_EQ(proto::MessageToJsonText(a),
            R"({"result":0,"operator_code":0,"operator_name":"","rolesList":[1,2]})");
  EXPECT_EQ(proto::MessageToJsonText(t), R"({"ticket_number":"","qr_code":[1,255]})");
}

TEST(ProtoJson, RegInfoStoredFormRoundTrips) {
  proto::service::TRegInfo reg = proto_fixtures::MakeRegInfoResponse().service.reg_info;
  const std::string text = proto::MessageToJsonText(reg);
  EXPECT_EQ(text, R"({"kkm":{"point_of_payment_number":"1","terminal_number":"T-77",)"
                  R"("fns_kkm_id":"010101234567","serial_number":"ORD-000123","kkm_id":"555"},)"
                  R"("pos":{"title":"Дүкен №1","address":"Алматы, Абай 1"},)"
                  R"("org":{"title":"ТОО «Ордалис»","address":"Астана","inn":"123456789012",)"
                  R"("taxation_type":100,"okved":"47.11","tenantId":-7}})");
  proto::service::TRegInfo back;
  // Reading the stored text back and saving it must give the same bytes, so the text form loses
  // nothing the binary form carries.
  proto::MessageFromJson(back, nlohmann::ordered_json::parse(text));
  EXPECT_EQ(back.SaveToBytes(), reg.SaveToBytes());

  // Keys match without regard to case; absent keys leave fields and flags untouched.
  proto::service::TRegInfo partial;
  // "KKM" and "Serial_Number" still match; the null org and the unknown key x are skipped without
  // error.
  proto::MessageFromJson(
      partial, nlohmann::ordered_json::parse(R"({"KKM":{"Serial_Number":"S1"},"org":null,"x":1})"));
  EXPECT_EQ(partial.kkm.serial_number, "S1");
  // Reading a key sets the presence flags along its path: field 1 of the outer message and field 4
  // of kkm. Field 3 at both levels was absent, so it stays clear.
  EXPECT_TRUE(partial.GetFieldHasValue(1));
  EXPECT_TRUE(partial.kkm.GetFieldHasValue(4));
  EXPECT_FALSE(partial.kkm.GetFieldHasValue(3));
  EXPECT_FALSE(partial.GetFieldHasValue(3));
  // Only flagged parts are saved: field 1 with a 4-byte body holding field 4 as the two-byte
  // string "S1".
  EXPECT_EQ(proto_test::Hex(partial.SaveToBytes()), "0A 04 22 02 53 31");

  // A number where a message object is expected throws the library's json exception rather than
  // being skipped.
  EXPECT_THROW(proto::MessageFromJson(partial, nlohmann::ordered_json::parse(R"({"kkm":5})")),
               nlohmann::json::exception);
}

TEST(ProtoJson, ListsReadBackFromTheirListKeys) {
  proto::report::TZXReport z = proto_fixtures::MakeZReport();
  proto::report::TZXReport back;
  // Repeated fields are read back from their "List" keys, so JSON to message to JSON gives the
  // same document.
  proto::MessageFromJson(back, proto::MessageToJson(z));
  EXPECT_EQ(proto::MessageToJson(back), proto::MessageToJson(z));
}

}  // namespace
