// The register's stored form: defaults, key order, round trip, unknown keys, release with
// and without storing, and the derived manufacture date.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "uKKM.h"
#include "uProtoJson.h"

namespace ordalis::test {
namespace {

// The keys of a stored row, in the order they are written; "ID" is not among them because the row
// key lives outside the stored text. AsJSONObject writes "ID" first and then these keys.
const std::vector<std::string> kStoredKeys = {"manufacture_date",
                                              "reg_info",
                                              "req_num",
                                              "shift_document_number",
                                              "fr_shift_number",
                                              "vendor_id",
                                              "is_offline",
                                              "is_blocked",
                                              "blocked_info",
                                              "is_invalid_token",
                                              "offline_start_date",
                                              "offline_end_date",
                                              "offline_ticket_number",
                                              "shift_state",
                                              "shift_open_date",
                                              "shift_close_date",
                                              "cash_sum",
                                              "revenue",
                                              "non_nullable_sums",
                                              "start_shift_non_nullable_sums",
                                              "ads_info",
                                              "owner_id",
                                              "local_state",
                                              "ofd_id",
                                              "ofd_token",
                                              "ofd_uid",
                                              "local_name",
                                              "use_software_vpn",
                                              "printer",
                                              "auto_withdraw_money",
                                              "vat_certificate",
                                              "custom_data",
                                              "bindings"};

// Returns the keys in iteration order. The JSON type keeps insertion order, as the custom_data
// dumps show "b" before "a", so this checks the order in which keys were written.
std::vector<std::string> Keys(const TJson& o) {
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Stores a new register and returns its row key.
std::int32_t StoreNew(std::uint32_t ofd_id) {
  // DBObjectSave with true inserts a new row and assigns kkm->ID. The connection name is cleared
  // before the object is destroyed, because a register released with its connection kept writes
  // itself back.
  auto kkm = std::make_unique<TKKMObject>();
  kkm->ofd_id = ofd_id;
  kkm->SetDBConnectionName(kOrdalisDBConnection);
  TDBConnectionPtr c = GetDBConnection();
  EXPECT_TRUE(DBObjectSave(c, kkm.get(), true));
  const std::int32_t id = kkm->ID;
  kkm->SetDBConnectionName("");
  return id;
}

// Loads a register the way the processor does: Create, every stored key, a connection.
std::unique_ptr<TKKMObject> Load(std::int32_t id) {
  auto kkm = std::make_unique<TKKMObject>();
  // The stored text has no "ID", so the key is set by hand after loading. The connection is
  // attached last, which makes the object write itself back when it is destroyed, unless the
  // caller clears the name first.
  kkm->AssignFromJSONText(StoredRowText(id));
  kkm->ID = id;
  kkm->SetDBConnectionName(kOrdalisDBConnection);
  return kkm;
}

// A register with every stored field away from its default.
void FillAll(TKKMObject& k) {
  // reg_info starts null in a fresh register, so it is created here; fields 1 and 3 are flagged
  // present after their parts are filled.
  k.reg_info = std::make_unique<proto::service::TRegInfo>();
  k.reg_info->kkm.set_serial_number("SWK00032695842");
  k.reg_info->kkm.set_kkm_id("211030200207");
  k.reg_info->SetFieldHasValue(1, true);
  k.reg_info->org.set_title("ТОО «Ордалис»");
  k.reg_info->org.set_taxation_type(2);
  k.reg_info->org.set_tenantId(-5);
  k.reg_info->SetFieldHasValue(3, true);
  // 65535, the ofd_token above the signed 32-bit range, a negative revenue, and a binding past 32
  // bits probe the limits of the stored numbers.
  k.req_num = 65535;
  k.shift_document_number = 17;
  k.fr_shift_number = 42;
  // This vendor_id also fixes the derived manufacture date at 2021-01-02.
  k.vendor_id = "SWK00000086400000";
  k.is_offline = true;
  k.is_blocked = true;
  k.blocked_info = "blocked by the operator";
  k.is_invalid_token = true;
  // The 400 ms tests that stored dates keep milliseconds.
  k.offline_start_date = TDateTime::FromParts(2026, 3, 1, 10, 20, 30, 400);
  k.offline_end_date = TDateTime::FromParts(2026, 3, 2);
  k.offline_ticket_number = 1003;
  k.shift_state = ssOpened;
  k.shift_open_date = TDateTime::FromParts(2026, 2, 28, 8);
  k.shift_close_date = TDateTime::FromParts(2026, 2, 27, 20);
  // The raw value has four decimal places: 1234567 raw is 123.4567, just as 12.5 reads back as raw
  // 125000 in the key-case test.
  k.cash_sum = TCurrency::FromRaw(1234567);
  k.revenue = TCurrency::FromRaw(-5000);
  k.non_nullable_sums = {1, 2.5, 12345.67, 0.01};
  k.start_shift_non_nullable_sums = {0, 0.5, 100, 3};
  TSimpleTicketAD ad;
  ad.info.type = 1;
  ad.info.version = 7;
  ad.Text = "Реклама";
  k.ads_info = {ad};
  k.owner_id = 9;
  k.local_state = lsValuesConflict;
  k.ofd_id = 4242;
  k.ofd_token = 4000000000u;
  k.ofd_uid = "0123456789ABCDEF0123456789ABCDEF";
  k.local_name = "Касса 1";
  k.use_software_vpn = true;
  k.printer.id = 2;
  k.printer.name = "/dev/ttyS0";
  k.printer.type = ptCOM;
  k.auto_withdraw_money = true;
  k.vat_certificate.series = "12345";
  k.vat_certificate.number = "0000001";
  k.vat_certificate.is_printable = true;
  // Keys are written "b" before "a", so the round trip also checks that key order inside
  // custom_data is kept.
  k.custom_data = TJson::parse(R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})");
  k.bindings = {3, 5000000000};
}

// A fresh register is ready but not started, has no connection, and is not busy.
TEST(EngineObject, FreshRegisterWritesTheDefaultsInRowOrderWithoutID) {
  TKKMObject kkm;
  EXPECT_TRUE(kkm.IsReady());
  EXPECT_FALSE(kkm.IsStarted());
  EXPECT_EQ(kkm.Connection(), nullptr);
  EXPECT_FALSE(kkm.isBusy());

  const TJson o = kkm.AsJSONObject();
  std::vector<std::string> expected = {"ID"};
  expected.insert(expected.end(), kStoredKeys.begin(), kStoredKeys.end());
  EXPECT_EQ(Keys(o), expected);

  // StoredObjectText drops the "ID" key, leaving exactly kStoredKeys. The dump pins the defaults:
  // dates are 1899-12-30 (the zero date), both counters are 1, both sum arrays hold four zeros,
  // and reg_info and custom_data are null.
  const TJson stored = TJson::parse(StoredObjectText(o, "ID"));
  EXPECT_EQ(Keys(stored), kStoredKeys);
  EXPECT_EQ(DumpJson(stored),
            R"({"manufacture_date":"1899-12-30T00:00:00.000","reg_info":null,"req_num":0,)"
            R"("shift_document_number":1,"fr_shift_number":1,"vendor_id":"","is_offline":false,)"
            R"("is_blocked":false,"blocked_info":"","is_invalid_token":false,)"
            R"("offline_start_date":"1899-12-30T00:00:00.000",)"
            R"("offline_end_date":"1899-12-30T00:00:00.000","offline_ticket_number":0,)"
            R"("shift_state":0,"shift_open_date":"1899-12-30T00:00:00.000",)"
            R"("shift_close_date":"1899-12-30T00:00:00.000","cash_sum":0,"revenue":0,)"
            R"("non_nullable_sums":[0,0,0,0],"start_shift_non_nullable_sums":[0,0,0,0],)"
            R"("ads_info":[],"owner_id":0,"local_state":0,"ofd_id":0,"ofd_token":0,)"
            R"("ofd_uid":"","local_name":"","use_software_vpn":false,)"
            R"("printer":{"id":0,"name":"","type":0},"auto_withdraw_money":false,)"
            R"("vat_certificate":{"series":"","number":"","is_printable":false},)"
            R"("custom_data":null,"bindings":[]})");
}

// The digits after "SWK00" are read as milliseconds added to 2021-01-01. For example, 86400000 ms
// is exactly one day, giving 2021-01-02. An empty tail, any non-digit character, or a value past
// 64 bits gives the zero date.
TEST(EngineObject, ManufactureDateFromVendorId) {
  const TDateTime base = TDateTime::FromParts(2021, 1, 1);
  const struct {
    const char* vendor_id;
    TDateTime expected;
  } cases[] = {
      {"SWK00000086400000", TDateTime::FromParts(2021, 1, 2)},  // one day of milliseconds
      {"SWK00000000000000", base},
      {"SWK00032695842123", base.AddMs(32695842123)},
      {"", TDateTime()},
      {"SWK00", TDateTime()},              // nothing after the prefix
      {"SWK0000008640000X", TDateTime()},  // not all digits
      {"SWK00-0000086400", TDateTime()},
      {"SWK00 00000086400", TDateTime()},
      {"SWK0099999999999999999999", TDateTime()},  // beyond 64 bits
  };
  for (const auto& c : cases) {
    TKKMObject kkm;
    kkm.vendor_id = c.vendor_id;
    EXPECT_EQ(kkm.manufacture_date().Ms(), c.expected.Ms()) << c.vendor_id;
  }
  TKKMObject kkm;
  kkm.vendor_id = "SWK00000086400000";
  // AsJSONObject writes the derived date under manufacture_date.
  EXPECT_EQ(kkm.AsJSONObject()["manufacture_date"], "2021-01-02T00:00:00.000");
}

TEST(EngineObject, FullRowRoundTripsThroughItsJson) {
  TKKMObject source;
  FillAll(source);
  source.ID = 12;
  const TJson written = source.AsJSONObject();
  // reg_info is written in full, including the parts and fields FillAll left empty, with tenantId
  // kept negative.
  EXPECT_EQ(DumpJson(written["reg_info"]),
            R"({"kkm":{"point_of_payment_number":"","terminal_number":"","fns_kkm_id":"",)"
            R"("serial_number":"SWK00032695842","kkm_id":"211030200207"},)"
            R"("pos":{"title":"","address":""},)"
            R"("org":{"title":"ТОО «Ордалис»","address":"","inn":"","taxation_type":2,)"
            R"("okved":"","tenantId":-5}})");
  EXPECT_EQ(DumpJson(written["custom_data"]), R"({"b":[1,2.5,"x"],"a":{"z":null,"y":true}})");
  EXPECT_EQ(DumpJson(written["non_nullable_sums"]), "[1,2.5,12345.67,0.01]");

  TKKMObject copy;
  // Reading back the whole object, "ID" included, restores the row key.
  copy.AssignFromJSONText(DumpJson(written));
  EXPECT_EQ(copy.ID, 12);
  // Writing the copy gives the same text, so no field is lost or reordered on the way.
  EXPECT_EQ(DumpJson(copy.AsJSONObject()), DumpJson(written));
  ASSERT_NE(copy.reg_info, nullptr);
  EXPECT_EQ(copy.reg_info->org.tenantId, -5);
}

TEST(EngineObject, KeysMatchWithoutCaseAndMissingKeysKeepValues) {
  TKKMObject kkm;
  kkm.local_name = "kept";
  // Keys match without regard to case, so "id", "OFD_ID", "Cash_Sum" and "Reg_Info" all land, and
  // "unknown" is ignored. MANUFACTURE_DATE has no effect, because the date is derived from
  // vendor_id, which is still empty.
  kkm.AssignFromJSONText(
      R"({"id":3,"OFD_ID":77,"Cash_Sum":12.5,"MANUFACTURE_DATE":"2030-01-01T00:00:00.000",)"
      R"("unknown":{"deep":[1]},"Reg_Info":{"KKM":{"Serial_Number":"X"}}})");
  EXPECT_EQ(kkm.ID, 3);
  EXPECT_EQ(kkm.ofd_id, 77u);
  EXPECT_EQ(kkm.cash_sum, TCurrency::FromRaw(125000));
  // Keys absent from the text leave their fields as they were: local_name stays "kept" and
  // fr_shift_number stays at its default of 1.
  EXPECT_EQ(kkm.local_name, "kept");
  EXPECT_EQ(kkm.fr_shift_number, 1);
  EXPECT_EQ(kkm.manufacture_date().Ms(), 0);
  ASSERT_NE(kkm.reg_info, nullptr);
  EXPECT_EQ(kkm.reg_info->kkm.serial_number, "X");

  // A value of the wrong type throws EOrdalisError, at the top level and inside reg_info alike.
  EXPECT_THROW(kkm.AssignFromJSONText(R"({"fr_shift_number":"one"})"), EOrdalisError);
  EXPECT_THROW(kkm.AssignFromJSONText(R"({"reg_info":{"org":{"taxation_type":"x"}}})"),
               EOrdalisError);
}

TEST(EngineObject, CommandTypeNames) {
  // Only 0 to 8 and 127 have names; 9, 128 and -1 all map to UNKNOWN_COMMAND_TYPE.
  const std::pair<int, const char*> cases[] = {
      {0, "COMMAND_SYSTEM"},          {1, "COMMAND_TICKET"},        {2, "COMMAND_CLOSE_SHIFT"},
      {3, "COMMAND_REPORT"},          {4, "COMMAND_NOMENCLATURE"},  {5, "COMMAND_INFO"},
      {6, "COMMAND_MONEY_PLACEMENT"}, {7, "COMMAND_CANCEL_TICKET"}, {8, "COMMAND_AUTH"},
      {127, "COMMAND_RESERVED"},      {9, "UNKNOWN_COMMAND_TYPE"},  {128, "UNKNOWN_COMMAND_TYPE"},
      {-1, "UNKNOWN_COMMAND_TYPE"}};
  for (const auto& [command, name] : cases) EXPECT_EQ(GetCommandTypeName(command), name);
}

// The same drivers as the journal tests, for the stored-row tests below.
class EngineStoredRow : public EngineDriverTest {};

TEST_P(EngineStoredRow, ReleaseWritesBackOnlyWhenTheConnectionIsKept) {
  const std::int32_t id = StoreNew(101);
  ASSERT_GT(id, 0);
  // The stored text carries no "ID" but does include the derived manufacture_date.
  const std::string original = StoredRowText(id);
  EXPECT_EQ(original.find("\"ID\""), std::string::npos);
  EXPECT_NE(original.find("\"manufacture_date\""), std::string::npos);

  {  // release without storing: SetLocalState and counter changes are lost
    auto kkm = Load(id);
    kkm->SetLocalState(lsValuesConflict);
    kkm->fr_shift_number = 5;
    kkm->cash_sum = TCurrency::FromUnits(100);
    // Clearing the connection name before the object goes out of scope discards every change
    // above, and the byte comparison that follows proves it.
    kkm->SetDBConnectionName("");
  }
  EXPECT_EQ(StoredRowText(id), original);

  {  // release with storing
    auto kkm = Load(id);
    kkm->fr_shift_number = 6;
    // The object is destroyed here with its connection still attached, so both changes are written
    // back.
    kkm->SetLocalState(lsValuesConflict);
  }
  auto reloaded = Load(id);
  EXPECT_EQ(reloaded->fr_shift_number, 6);
  EXPECT_EQ(reloaded->local_state, lsValuesConflict);
  EXPECT_EQ(reloaded->ofd_id, 101u);
  reloaded->SetDBConnectionName("");

  const std::string log = ReadWholeFile(GetLogFileName("kkm_101"));
  // The lock-state change is logged to the file named after ofd_id 101, with the state written as
  // 1.
  EXPECT_NE(log.find("]: KKM lock state changed: 1\r\n"), std::string::npos) << log;
}

TEST_P(EngineStoredRow, FullRowSurvivesStoreAndLoad) {
  std::int32_t id = 0;
  {
    auto kkm = std::make_unique<TKKMObject>();
    FillAll(*kkm);
    kkm->SetDBConnectionName(kOrdalisDBConnection);
    TDBConnectionPtr c = GetDBConnection();
    // Inserts the fully filled register as a new row; the connection is then cleared so that
    // destruction does not write it again.
    ASSERT_TRUE(DBObjectSave(c, kkm.get(), true));
    id = kkm->ID;
    kkm->SetDBConnectionName("");
  }
  // The expected text comes from a second FillAll with the same ID, since the stored object no
  // longer exists.
  TKKMObject expected;
  FillAll(expected);
  expected.ID = id;
  auto loaded = Load(id);
  EXPECT_EQ(DumpJson(loaded->AsJSONObject()), DumpJson(expected.AsJSONObject()));
  loaded->SetDBConnectionName("");
}

TEST_P(EngineStoredRow, UnknownKeyLoadsAndIsDroppedAtWriteBack) {
  const std::int32_t id = StoreNew(102);
  TJson row = TJson::parse(StoredRowText(id));
  // Adds a key that no field matches directly into the stored row.
  row["legacy_field"] = {{"x", 1}};
  {
    TDBConnectionPtr c = GetDBConnection();
    DBUpdateObjectText(*c, kKKMClassName, id, DumpJson(row));
  }
  {
    auto kkm = Load(id);
    EXPECT_EQ(kkm->ofd_id, 102u);
    // Changing a field and letting the loaded object go out of scope with its connection writes
    // the row back.
    kkm->req_num = 3;
  }
  const TJson stored = TJson::parse(StoredRowText(id));
  // The write-back keeps only the known keys in their usual order, so legacy_field is gone and
  // req_num holds the new value.
  EXPECT_EQ(Keys(stored), kStoredKeys);
  EXPECT_EQ(stored["req_num"], 3);
}

// Instantiates the stored-row tests once per driver in ORDALIS_ENGINE_DRIVERS.
INSTANTIATE_TEST_SUITE_P(Drivers, EngineStoredRow, ORDALIS_ENGINE_DRIVERS);

}  // namespace
}  // namespace ordalis::test
