// Register and operator administration: binding lists, ownership, taking a register through
// the busy list, and the handlers of registers and operators on SQLite.
#include <algorithm>
#include <filesystem>
#include <future>
#include <thread>

#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uKKM.h"
#include "uOfdSimulator.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using test::SendRequest;
using TIds = std::vector<std::int64_t>;

// UpdateBindings returns whether anything was added or removed or duplicates were dropped. A
// changed list comes back sorted and free of duplicates, while an unchanged list keeps its order.
// An id both added and removed ends up absent but still counts as a change, and removing an absent
// id changes nothing.
TEST(ServiceKKMRules, UpdateBindings) {
  struct TCase {
    TIds list, add, remove, expected;
    bool changed;
  };
  const TCase cases[] = {
      {{}, {}, {}, {}, false},
      {{}, {}, {4}, {}, false},
      {{5, 3, 5}, {}, {}, {3, 5}, true},  // duplicates go, the rest is sorted
      {{3, 1}, {}, {}, {3, 1}, false},    // unchanged lists are left unsorted
      {{3, 1}, {2}, {}, {1, 2, 3}, true},
      {{1, 2}, {2}, {}, {1, 2}, true},  // an addition already present still counts
      {{1, 2, 7}, {}, {2}, {1, 7}, true},
      {{1}, {9}, {9}, {1}, true},  // added and removed at once
      {{}, {6, 6, 4}, {}, {4, 6}, true},
  };
  for (const TCase& c : cases) {
    TIds list = c.list;
    // The list is passed by reference and rewritten in place, so each case starts from a copy.
    EXPECT_EQ(TOrdalisProcessor::UpdateBindings(list, c.add, c.remove), c.changed)
        << testing::PrintToString(c.list) << " + " << testing::PrintToString(c.add);
    EXPECT_EQ(list, c.expected) << testing::PrintToString(c.list);
  }
}

TEST(ServiceKKMRules, OwnerBindingsLocalStateAndVendorId) {
  TKKMObject kkm;
  kkm.ID = 40;
  TKKMOperator op;
  op.id = 7;
  EXPECT_TRUE(TOrdalisProcessor::CheckKKMOwnerAndBindings(kkm, op));  // no owner: everybody
  kkm.owner_id = 8;
  // Once an owner is set, an operator who is neither the owner nor bound on either side is
  // refused.
  EXPECT_FALSE(TOrdalisProcessor::CheckKKMOwnerAndBindings(kkm, op));
  kkm.bindings = {3, 7};
  // The register's own bindings naming the operator are enough.
  EXPECT_TRUE(TOrdalisProcessor::CheckKKMOwnerAndBindings(kkm, op));
  kkm.bindings = {};
  op.bindings = {40};
  // The operator's bindings naming the register's ID, 40, are enough too, so either side may hold
  // the binding.
  EXPECT_TRUE(TOrdalisProcessor::CheckKKMOwnerAndBindings(kkm, op));
  op.bindings = {};
  kkm.owner_id = 7;
  // The owner passes with no bindings at all.
  EXPECT_TRUE(TOrdalisProcessor::CheckKKMOwnerAndBindings(kkm, op));

  EXPECT_EQ(TOrdalisProcessor::GetResponseCodeByLocalState(lsOK), 0);
  EXPECT_EQ(TOrdalisProcessor::GetResponseCodeByLocalState(lsValuesConflict), 68);

  // 1421 days, 9 h 5 min 3.042 s after 2021-01-01 00:00.
  EXPECT_EQ(TOrdalisProcessor::MakeVendorId("KTC", TDateTime::FromParts(2024, 11, 22, 9, 5, 3, 42)),
            "KTCS1122807103042");
  EXPECT_EQ(TOrdalisProcessor::MakeVendorId("KTC", TDateTime::FromParts(2021, 1, 1, 0, 0, 1)),
            "KTCS1000000001000");
}

class ServiceKKM : public test::TServiceFixture {
 protected:
  // Two OFDs are added with the prefixes KTC and ABC. Their order matters, since a register with
  // no OFD uid gets the first one, as the busy-list test checks.
  void SetUp() override {
    test::TServiceFixture::SetUp();
    processor_.AddOFD("4C49A0CB1DD4413387F6E6199CBB1B2A", "Test OFD", "", 0, "KTC", "", {});
    processor_.AddOFD("76A41602F148468EA85FA0ECBA8B4BBB", "Main OFD", "", 0, "ABC", "", {});
  }
  // Stores a register row as the engine would, and returns its ID.
  std::int64_t AddKKM(const TJson& row) {
    // The connection comes from the shared pool and is returned after the insert.
    TDBConnectionPtr connection = GetDBConnection();
    std::int64_t id = DBInsertObjectText(*connection, "TKKMObject", row.dump());
    FreeDBConnection(connection);
    return id;
  }
  // Writes the operator's bindings straight to the database; the registers' own bindings lists are
  // left untouched.
  void SetBindings(TKKMOperator& op, const TIds& bindings) {
    op.bindings = bindings;
    TDBConnectionPtr connection = GetDBConnection();
    ASSERT_TRUE(DBOperatorSave(connection, op, true));
  }
  // An operator that is not found comes back default-built, which is how a deleted one shows id 0.
  TKKMOperator LoadOperator(std::int32_t id) {
    TKKMOperator op;
    TDBConnectionPtr connection = GetDBConnection();
    DBOperatorGetByField(connection, op, "id", std::to_string(id), true);
    return op;
  }
  // All register rows as stored JSON. The delete test relies on them being listed in stored order.
  TJson StoredRows() {
    TJson rows = TJson::array();
    TDBConnectionPtr connection = GetDBConnection();
    DBObjectListLoad(connection, "TKKMObject", rows, true);
    return rows;
  }
  static std::vector<std::int64_t> OfdIds(const TJson& data) {
    std::vector<std::int64_t> ids;
    for (const TJson& row : data) ids.push_back(row.at("ofd_id").get<std::int64_t>());
    return ids;
  }
  // Every request here is a POST with a JSON body.
  test::TAnswer Send(const std::string& path, const TJson& body) {
    return SendRequest(processor_, "POST", path, body.dump());
  }
  TOrdalisProcessor processor_;
};

TEST_F(ServiceKKM, ListShowsWhatTheCallerOwnsOrIsBoundTo) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  TKKMOperator cashier = AddOperator("Cashier", "2222", lrCashier);
  // Owned by the administrator; its ofd_token and req_num must never appear in a list.
  AddKKM({{"ofd_id", 111}, {"owner_id", admin.id}, {"ofd_token", 55}, {"req_num", 3}});
  // Bound to the cashier through the register's own bindings.
  AddKKM({{"ofd_id", 222}, {"owner_id", 0}, {"bindings", {cashier.id}}});
  const std::int64_t unbound = AddKKM({{"ofd_id", 333}, {"owner_id", 0}});
  AddKKM({{"ofd_id", 444}, {"owner_id", 0}});  // nobody's: listed for nobody
  // Owned by someone else, yet bound to the administrator, so it is listed for him.
  AddKKM({{"ofd_id", 123456}, {"owner_id", admin.id + 100}, {"bindings", {admin.id}}});
  // The cashier's own bindings make register 333 his as well.
  SetBindings(cashier, {unbound});

  test::TAnswer all = Send("/GetKKMList", {{"pin", "1111"}});
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.body["response_code"], 0);
  // The administrator sees only what he owns or is bound to, not the ownerless registers 222, 333
  // and 444.
  EXPECT_EQ(OfdIds(all.body["response_data"]), (std::vector<std::int64_t>{111, 123456}));
  const TJson& first = all.body["response_data"][0];
  // Rows carry their ID but hide the token and request number.
  EXPECT_TRUE(first.contains("ID"));
  EXPECT_FALSE(first.contains("ofd_token"));
  EXPECT_FALSE(first.contains("req_num"));

  EXPECT_EQ(
      OfdIds(Send("/GetKKMList", {{"pin", "1111"}, {"ofd_id", 123456}}).body["response_data"]),
      (std::vector<std::int64_t>{123456}));
  // The cashier gets 222 through the register's bindings and 333 through his own.
  EXPECT_EQ(OfdIds(Send("/GetKKMList", {{"pin", "2222"}}).body["response_data"]),
            (std::vector<std::int64_t>{222, 333}));
  // A filter matching nothing that is the caller's gives an empty array, not an error.
  EXPECT_EQ(Send("/GetKKMList", {{"pin", "2222"}, {"ofd_id", 111}}).body["response_data"],
            TJson::array());
  // Without a pin the list is refused with 403.
  EXPECT_EQ(Send("/GetKKMList", TJson::object()).status, 403);
}

// Rows as a version without lookup columns left them: the start fills the columns, and the
// lookups give what a scan of the documents gave: the first of two rows with one ofd_id is
// the register, both are listed, an operator's old access code admits him. A row written
// after the start without columns (by such a version) is found all the same.
TEST_F(ServiceKKM, RowsOfAnOlderVersionAreFoundAsBefore) {
  // Writes only the Object column and leaves the lookup columns empty, as a version without them
  // would.
  auto insert_bare = [](const char* table, const TJson& doc) {
    TDBConnectionPtr connection = GetDBConnection();
    TDBQuery q(*connection);
    q.SQL = std::string("INSERT INTO `") + table + "` (`Object`) VALUES (:p0);";
    q.ParamText(0, doc.dump());
    QueryExecSQL(q);
    QueryOpen(q, LastInsertIdSQL(dbSQLite));
    return q.FieldAsInt("inserted_id");
  };
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  // An operator stored bare; his pin 2468 must still admit him through the lookup.
  const std::int64_t cashier = insert_bare(
      "TKKMOperator", {{"name", "Old cashier"}, {"access_pin", "2468"}, {"role", lrCashier}});
  insert_bare("TKKMObject", {{"ofd_id", 500}, {"owner_id", admin.id}, {"local_name", "first"}});
  insert_bare("TKKMObject", {{"ofd_id", 500}, {"owner_id", admin.id}, {"local_name", "second"}});
  insert_bare("TKKMObject", {{"ofd_id", 501}, {"bindings", {cashier}}});
  // Running the table setup again over existing tables fills the lookup columns of the rows stored
  // so far.
  for (const char* table : {"TKKMObject", "TKKMOperator"}) {
    TDBConnectionPtr connection = GetDBConnection();
    ASSERT_TRUE(CreateTableForClass(connection, table, true));
  }
  // Stored after the columns were filled, and still found by the lookups below.
  insert_bare("TKKMObject", {{"ofd_id", 502}, {"bindings", {cashier}}});

  std::unique_ptr<TKKMObject> kkm = processor_.GetKKM(500);
  ASSERT_NE(kkm, nullptr);
  // Of the two rows with ofd_id 500, the first one stored is the register.
  EXPECT_EQ(kkm->local_name, "first");
  // Released without storing, so the rows stay as they were for the list checks.
  processor_.ReleaseKKM(kkm, false);
  kkm = processor_.GetKKM(502);
  ASSERT_NE(kkm, nullptr);
  processor_.ReleaseKKM(kkm, false);

  // Both rows with ofd_id 500 are listed, with the filter and without it.
  EXPECT_EQ(OfdIds(Send("/GetKKMList", {{"pin", "1111"}}).body["response_data"]),
            (std::vector<std::int64_t>{500, 500}));
  EXPECT_EQ(OfdIds(Send("/GetKKMList", {{"pin", "1111"}, {"ofd_id", 500}}).body["response_data"]),
            (std::vector<std::int64_t>{500, 500}));
  // The old operator's pin admits him, and his register bindings give 501 and 502.
  EXPECT_EQ(OfdIds(Send("/GetKKMList", {{"pin", "2468"}}).body["response_data"]),
            (std::vector<std::int64_t>{501, 502}));
}

// A register counts as unchanged while it would be written out as its row holds it, so a
// release writes nothing; a row in another spelling (an older version's) is written out once
// in this one's, and a change is written at the release.
TEST_F(ServiceKKM, ARegisterIsWrittenBackOnlyWhenItDiffersFromItsRow) {
  // A row holding only two fields, so this version's full form of the register differs from it.
  AddKKM({{"ofd_id", 900}, {"local_name", "Till"}});
  std::unique_ptr<TKKMObject> kkm = processor_.GetKKM(900);
  ASSERT_NE(kkm, nullptr);
  // Counts as changed right after loading, so the release writes the row out in this version's
  // spelling.
  EXPECT_TRUE(kkm->ChangedSinceStored());
  processor_.ReleaseKKM(kkm, true);

  // On the first pass the stored name is "Till" and the new name makes a change. On the second
  // pass the stored "Front till" is set again, which is no change.
  for (const char* name : {"Till", "Front till"}) {
    kkm = processor_.GetKKM(900);
    ASSERT_NE(kkm, nullptr);
    EXPECT_EQ(kkm->local_name, name);
    EXPECT_FALSE(kkm->ChangedSinceStored()) << name;
    kkm->local_name = "Front till";
    EXPECT_EQ(kkm->ChangedSinceStored(), std::string(name) != "Front till");
    processor_.ReleaseKKM(kkm, true);
  }
}

TEST_F(ServiceKKM, OfdListAndVendorIds) {
  AddOperator("Admin", "1111", lrAdministrator);
  AddOperator("Cashier", "2222", lrCashier);
  TJson both = TJson::array({{{"uid", "4C49A0CB1DD4413387F6E6199CBB1B2A"}, {"name", "Test OFD"}},
                             {{"uid", "76A41602F148468EA85FA0ECBA8B4BBB"}, {"name", "Main OFD"}}});
  // Both OFDs are listed with their uid and name only.
  EXPECT_EQ(Send("/GetOFDList", {{"pin", "1111"}}).body["response_data"], both);
  // The uid filter ignores case; an unknown uid gives an empty list.
  EXPECT_EQ(Send("/GetOFDList", {{"pin", "1111"}, {"uid", "76a41602f148468ea85fa0ecba8b4bbb"}})
                .body["response_data"],
            TJson::array({both[1]}));
  EXPECT_EQ(Send("/GetOFDList", {{"pin", "1111"}, {"uid", "nope"}}).body["response_data"],
            TJson::array());
  // A cashier may not list OFDs.
  EXPECT_EQ(Send("/GetOFDList", {{"pin", "2222"}}).status, 403);

  // The same instant as in the MakeVendorId check, so the expected ids below can be compared with
  // it.
  TManualClock clock(TDateTime::FromParts(2024, 11, 22, 9, 5, 3, 42).ToUnixMs());
  SetClock(&clock);
  // Without ofd_uid the first OFD's prefix, KTC, is used.
  test::TAnswer first = Send("/GetVendorId", {{"pin", "1111"}});
  test::TAnswer second =
      Send("/GetVendorId", {{"pin", "1111"}, {"ofd_uid", "76A41602F148468EA85FA0ECBA8B4BBB"}});
  // An unknown uid is refused with 400 and code 78.
  test::TAnswer unknown = Send("/GetVendorId", {{"pin", "1111"}, {"ofd_uid", "00"}});
  // The clock is reset before the assertions, because a failing ASSERT returns early and would
  // leave the manual clock installed.
  SetClock(nullptr);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body["response_data"]["vendor_id"], "KTCS1122807103042");
  // The manufacture date is the clock's time, to the millisecond.
  EXPECT_EQ(first.body["response_data"]["manufacture_date"], "2024-11-22T09:05:03.042");
  EXPECT_EQ(second.body["response_data"]["vendor_id"], "ABCS1122807103042");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["response_code"], 78);
}

TEST_F(ServiceKKM, DeleteRefusesWhatItMustAndUnbindsTheOperators) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  TKKMOperator other = AddOperator("Other", "3333", lrAdministrator);
  TKKMOperator cashier = AddOperator("Cashier", "2222", lrCashier);
  // Register 500 is owned by the administrator and bound to the cashier; it has to survive every
  // refusal.
  const std::int64_t kept_id =
      AddKKM({{"ofd_id", 500}, {"owner_id", admin.id}, {"bindings", {cashier.id}}});
  AddKKM({{"ofd_id", 501}, {"owner_id", other.id}});
  // Has an open shift, set through shift_state.
  AddKKM({{"ofd_id", 502}, {"owner_id", admin.id}, {"shift_state", 1}});
  // Ownerless, so the ownership check lets the administrator through and only the offline request
  // stops the delete.
  const std::int64_t offline_id = AddKKM({{"ofd_id", 503}, {"owner_id", 0}});
  const std::int64_t gone_id =
      AddKKM({{"ofd_id", 504}, {"owner_id", admin.id}, {"bindings", {cashier.id}}});
  // The cashier's side binds both 500 and 504, so the delete of 504 has to remove exactly one id
  // from his list.
  SetBindings(cashier, {kept_id, gone_id});
  {
    // An unsent request made offline by register 503.
    TDBConnectionPtr connection = GetDBConnection();
    TDBQuery q(*connection);
    q.SQL =
        "INSERT INTO `operations` (`request_date`, `kkm_id`, `is_offline`, `is_processed`) "
        "VALUES (:p0, :p1, 1, 0)";
    // The request must be unprocessed and offline for the delete to see it as pending.
    q.ParamDateTime(0, Now());
    q.ParamInt(1, offline_id);
    QueryExecSQL(q);
    FreeDBConnection(connection);
  }

  struct TCase {
    TJson body;
    int status, code;
  };
  // A missing, zero, string or unknown ofd_id gives 400 with code 61. Another owner's register
  // gives 403 with code 71. An open shift gives code 76, an unsent offline request code 67, and a
  // cashier caller code 5.
  const TCase refused[] = {
      {{{"pin", "1111"}}, 400, 61},
      {{{"pin", "1111"}, {"ofd_id", 0}}, 400, 61},
      {{{"pin", "1111"}, {"ofd_id", "500"}}, 400, 61},
      {{{"pin", "1111"}, {"ofd_id", 999}}, 400, 61},
      {{{"pin", "1111"}, {"ofd_id", 501}}, 403, 71},
      {{{"pin", "1111"}, {"ofd_id", 502}}, 500, 76},
      {{{"pin", "1111"}, {"ofd_id", 503}}, 500, 67},
      {{{"pin", "2222"}, {"ofd_id", 500}}, 403, 5},
  };
  for (const TCase& c : refused) {
    test::TAnswer a = Send("/DeleteKKM", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(a.body["response_code"], c.code) << c.body.dump();
  }
  // No refused case removed a row.
  EXPECT_EQ(StoredRows().size(), 5u);

  test::TAnswer deleted = Send("/DeleteKKM", {{"pin", "1111"}, {"ofd_id", 504}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body["response_code"], 0);
  EXPECT_EQ(deleted.body["response_data"], "ok");
  EXPECT_EQ(OfdIds(StoredRows()), (std::vector<std::int64_t>{500, 501, 502, 503}));
  // The deleted register's id is removed from the cashier's bindings, and the one still bound
  // stays.
  EXPECT_EQ(LoadOperator(cashier.id).bindings, (TIds{kept_id}));
  // Nothing stays busy, and the refused registers were not written back.
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
  // Row 500 still holds only the four keys it was stored with; a written-back register would carry
  // its full set of fields.
  EXPECT_EQ(StoredRows()[0].size(), 4u) << StoredRows()[0].dump();
}

TEST_F(ServiceKKM, TakingARegisterWaitsForItsHolder) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  AddKKM({{"ofd_id", 700}, {"owner_id", admin.id}});
  std::unique_ptr<TKKMObject> held = processor_.GetKKM(700);
  ASSERT_NE(held, nullptr);
  // owner_id is unsigned, hence the cast of the operator's id.
  EXPECT_EQ(held->owner_id, static_cast<std::uint32_t>(admin.id));
  EXPECT_EQ(held->GetOFD().uid, "4C49A0CB1DD4413387F6E6199CBB1B2A");  // empty uid: first OFD
  EXPECT_TRUE(processor_.isKKMInBusyList(700));

  auto started = std::chrono::steady_clock::now();
  // The delete has to take the register through the busy list, so it blocks while the register is
  // held here.
  auto waiting = std::async(std::launch::async, [&] {
    return Send("/DeleteKKM", {{"pin", "1111"}, {"ofd_id", 700}});
  });
  // After 300 ms the delete must still be waiting.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // The change is stored by the release, and the delete that follows still removes the row.
  held->local_name = "changed while held";
  processor_.ReleaseKKM(held, true);
  test::TAnswer a = waiting.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(a.body["response_code"], 0);
  // The row is gone, even though the release wrote it just before.
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_FALSE(processor_.isKKMInBusyList(700));

  // A register that is not stored leaves no busy entry behind.
  EXPECT_EQ(processor_.GetKKM(701), nullptr);
  EXPECT_FALSE(processor_.isKKMInBusyList(701));
}

TEST_F(ServiceKKM, ReleaseStoresOnlyWhenAsked) {
  AddKKM({{"ofd_id", 800}, {"local_name", "before"}});
  std::unique_ptr<TKKMObject> kkm = processor_.GetKKM(800);
  ASSERT_NE(kkm, nullptr);
  kkm->local_name = "dropped";
  processor_.ReleaseKKM(kkm, false);
  // ReleaseKKM takes the pointer by reference and leaves it null.
  EXPECT_EQ(kkm, nullptr);
  // Released without storing, so the change is lost.
  EXPECT_EQ(StoredRows()[0]["local_name"], "before");
  kkm = processor_.GetKKM(800);
  kkm->local_name = "kept";
  processor_.ReleaseKKM(kkm, true);
  EXPECT_EQ(StoredRows()[0]["local_name"], "kept");
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceKKM, SaveOperatorChecksAccessCodes) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  AddOperator("Cashier", "2222", lrCashier);
  struct TCase {
    std::string body;
    int status, code;
  };
  // Access codes must be digits only: three or nine digits, a sign or a space are refused with
  // code 11. The code "0012" shows that leading zeros are kept and four digits are accepted.
  // Another operator's code gives code 12, and a non-numeric role gives 500 with code 73. An array
  // body or a cashier caller gives 403 with code 5.
  const TCase cases[] = {
      {R"({"pin":"1111","name":"A","access_pin":"123","role":3})", 400, 11},
      {R"({"pin":"1111","name":"A","access_pin":"12a4","role":3})", 400, 11},
      {R"({"pin":"1111","name":"A","access_pin":"123456789","role":3})", 400, 11},
      {R"({"pin":"1111","name":"A","access_pin":"-001","role":3})", 400, 11},
      {R"({"pin":"1111","name":"A","access_pin":" 1234","role":3})", 400, 11},
      {R"({"pin":"1111","name":"A","access_pin":"2222","role":3})", 400, 12},
      {R"({"pin":"1111","name":"A","access_pin":"0012","role":3})", 200, 0},
      {R"({"pin":"1111","name":"A","access_pin":"0099","role":"x"})", 500, 73},
      {R"([1,2])", 403, 5},
      {R"({"pin":"2222","name":"A","access_pin":"5555","role":3})", 403, 5},
  };
  for (const TCase& c : cases) {
    test::TAnswer a = SendRequest(processor_, "POST", "/SaveOperator", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body["response_code"], c.code) << c.body;
  }
  // The saved operator comes back with its id and its owner; saving it again with its own
  // code is no clash.
  test::TAnswer a =
      Send("/SaveOperator", {{"pin", "1111"}, {"name", "B"}, {"access_pin", "7777"}, {"role", 3}});
  ASSERT_EQ(a.status, 200);
  const TJson saved = a.body["response_data"];
  // The new operator comes back with the id the store gave him.
  EXPECT_GT(saved["id"].get<int>(), 0);
  // The owner is the administrator who made the call.
  EXPECT_EQ(saved["owner_id"], admin.id);
  // The same id with the same code is no clash, so the name can be changed.
  EXPECT_EQ(Send("/SaveOperator", {{"pin", "1111"},
                                   {"id", saved["id"]},
                                   {"name", "B2"},
                                   {"access_pin", "7777"},
                                   {"role", 3}})
                .status,
            200);
  EXPECT_EQ(LoadOperator(saved["id"].get<int>()).name, "B2");
}

TEST_F(ServiceKKM, OperatorBindingsAreMirroredInTheRegisters) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  const std::int64_t r4 = AddKKM({{"ofd_id", 904}, {"owner_id", admin.id}});
  // Register 909 already carries a binding to id 5, which the saves below must keep.
  const std::int64_t r9 = AddKKM({{"ofd_id", 909}, {"owner_id", admin.id}, {"bindings", {5}}});
  auto bindings_of = [&](std::int64_t ofd_id) {
    for (const TJson& row : StoredRows())
      if (row["ofd_id"] == ofd_id) return row["bindings"].get<TIds>();
    return TIds{};
  };

  test::TAnswer a = Send("/SaveOperator", {{"pin", "1111"},
                                           {"name", "Cashier"},
                                           {"access_pin", "4444"},
                                           {"role", 3},
                                           {"bindings", {r9, r4, r9}}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const std::int64_t cashier = a.body["response_data"]["id"].get<std::int64_t>();
  // The operator's bindings come back sorted and without duplicates.
  EXPECT_EQ(a.body["response_data"]["bindings"].get<TIds>(), (TIds{r4, r9}));
  EXPECT_EQ(bindings_of(904), (TIds{cashier}));
  TIds both{5, cashier};
  std::sort(both.begin(), both.end());
  // Register 909 gains the cashier beside 5, sorted.
  EXPECT_EQ(bindings_of(909), both);

  // Saved again with r4 only, so register 909 must lose the cashier while keeping 5.
  a = Send("/SaveOperator", {{"pin", "1111"},
                             {"id", cashier},
                             {"name", "Cashier"},
                             {"access_pin", "4444"},
                             {"role", 3},
                             {"bindings", {r4}}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(bindings_of(904), (TIds{cashier}));
  EXPECT_EQ(bindings_of(909), (TIds{5}));
  // No register stays held after the saves that touched them.
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());

  struct TCase {
    TJson body;
    int status, code;
  };
  // Deleting oneself gives 403 with code 16; an unknown id gives 400 with code 15. An id that is
  // not a number gives 500 with code 73, and a cashier caller gives 403 with code 5.
  const TCase refused[] = {
      {{{"pin", "1111"}, {"id", admin.id}}, 403, 16},
      {{{"pin", "1111"}, {"id", 999}}, 400, 15},
      {{{"pin", "1111"}, {"id", "x"}}, 500, 73},
      {{{"pin", "4444"}, {"id", admin.id}}, 403, 5},
  };
  for (const TCase& c : refused) {
    test::TAnswer r = Send("/DeleteOperator", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(r.body["response_code"], c.code) << c.body.dump();
  }
  a = Send("/DeleteOperator", {{"pin", "1111"}, {"id", cashier}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["response_data"], "ok");
  // The delete removes the operator from every register's bindings that listed him.
  EXPECT_EQ(bindings_of(904), TIds{});
  // The operator row itself is gone, so the load comes back with id 0.
  EXPECT_EQ(LoadOperator(static_cast<std::int32_t>(cashier)).id, 0);
}

TEST_F(ServiceKKM, OperatorListShowsTheCallerAndWhomHeOwns) {
  AddOperator("Admin", "1111", lrAdministrator);
  AddOperator("Other", "3333", lrAdministrator);
  AddOperator("Lone", "2222", lrCashier);
  // "Mine" is created by the administrator and so is owned by him.
  ASSERT_EQ(Send("/SaveOperator",
                 {{"pin", "1111"}, {"name", "Mine"}, {"access_pin", "5555"}, {"role", 3}})
                .status,
            200);
  auto names = [&](const std::string& pin) {
    std::vector<std::string> out;
    const test::TAnswer a = Send("/GetOperatorList", {{"pin", pin}});
    for (const TJson& row : a.body["response_data"]) {
      // Each row carries its ID.
      EXPECT_TRUE(row.contains("ID"));
      out.push_back(row["name"]);
    }
    return out;
  };
  // The administrator sees himself and whom he owns, but not "Other" or "Lone".
  EXPECT_EQ(names("1111"), (std::vector<std::string>{"Admin", "Mine"}));
  EXPECT_EQ(names("2222"), (std::vector<std::string>{"Lone"}));
  EXPECT_EQ(names("3333"), (std::vector<std::string>{"Other"}));
  EXPECT_EQ(Send("/GetOperatorList", {{"pin", "0000"}}).status, 403);
}

// A sale as the register journals it, with its fiscal id written back.
proto::message::TRequest SampleTicket(double total, const std::string& fiscal_id) {
  proto::message::TRequest request;
  request.set_command(proto::message::COMMAND_TICKET);
  auto& t = request.ticket;
  t.set_operation(proto::common::OPERATION_SELL);
  t.date_time.FromDateTime(Now());
  t.operator_.set_code(1);
  t.amounts.total.FromCurrency(TCurrency::FromDouble(total));
  t.amounts.SetFieldHasValue(1, true);
  proto::ticket::TPayment cash;
  cash.set_type(proto::common::PAYMENT_CASH);
  cash.sum.FromCurrency(TCurrency::FromDouble(total));
  cash.SetFieldHasValue(2, true);
  t.payments.push_back(cash);
  // This field is what the transaction list reports as fiscal_id.
  t.printed_document_number_old = fiscal_id;
  for (int f : {2, 3, 4, 6, 8, 11}) t.SetFieldHasValue(f, true);
  request.SetFieldHasValue(2, true);
  return request;
}

// Registration against the local OFD on loopback.
class ServiceSaveKKM : public ServiceKKM {
 protected:
  void SetUp() override {
    // When skipped, sim_ stays null, which is why TearDown checks it.
    if (!test::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace";
    ServiceKKM::SetUp();
    // Starts the local OFD under kSimUid, so requests naming that uid go to the simulator.
    sim_ = test::StartLocalOfd(processor_, kSimUid);
  }
  void TearDown() override {
    if (sim_) sim_->Stop();
    ServiceKKM::TearDown();
  }
  // Returns JSON null when no row has the given ofd_id, so callers check is_object.
  TJson Row(std::int64_t ofd_id) {
    for (const TJson& row : StoredRows())
      if (row["ofd_id"] == ofd_id) return row;
    return nullptr;
  }
  static constexpr const char* kSimUid = "0123456789ABCDEF0123456789ABCDEF";
  std::unique_ptr<TOfdSimulator> sim_;
};

TEST_F(ServiceSaveKKM, RegistersANewRegisterAndKeepsTheOperatorsInStep) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  TKKMOperator cashier = AddOperator("Cashier", "2222", lrCashier);
  TKKMOperator dropped = AddOperator("Dropped", "3333", lrCashier);
  test::TAnswer a = Send("/SaveKKM", {{"pin", "1111"},
                                      {"ofd_id", 123},
                                      {"ofd_uid", kSimUid},
                                      {"ofd_token", 555},
                                      {"local_name", "Till 1"},
                                      {"bindings", {cashier.id, cashier.id}},
                                      {"custom_data", {{"shelf", 3}}},
                                      {"shift_state", 1},  // not the caller's to set
                                      {"cash_sum", 99}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  const TJson& data = a.body["response_data"];
  // The token is stored but left out of the answer, as is req_num.
  EXPECT_FALSE(data.contains("ofd_token"));
  EXPECT_FALSE(data.contains("req_num"));
  // The vendor id is taken from the simulator's registration data for register 123.
  EXPECT_EQ(data["vendor_id"], DefaultOfdSimRegister(123).reg_info.kkm.serial_number);
  EXPECT_EQ(sim_->RequestCount(123, 5), 1u);  // one registration data request
  // The stored token is sent in the request header to the OFD.
  EXPECT_EQ(sim_->LastRequest(123)->header.token, 555u);

  TJson row = Row(123);
  ASSERT_TRUE(row.is_object());
  const std::int64_t id = row["ID"].get<std::int64_t>();
  EXPECT_GT(id, 0);
  EXPECT_EQ(row["owner_id"], admin.id);
  EXPECT_EQ(row["local_name"], "Till 1");
  EXPECT_EQ(row["ofd_token"], 555);
  // shift_state and cash_sum from the request are ignored, so both are 0.
  EXPECT_EQ(row["shift_state"], 0);
  EXPECT_EQ(row["cash_sum"], 0);
  EXPECT_EQ(row["custom_data"], (TJson{{"shelf", 3}}));
  EXPECT_EQ(row["bindings"].get<TIds>(), (TIds{cashier.id}));
  EXPECT_TRUE(row["reg_info"].is_object());
  // The binding is mirrored into the cashier's operator row.
  EXPECT_EQ(LoadOperator(cashier.id).bindings, (TIds{id}));
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());

  // Saved again: absent fields are cleared, token 0 keeps the stored one, an operator left
  // out of the list loses the register.
  SetBindings(dropped, {id});
  a = Send("/SaveKKM", {{"pin", "1111"}, {"ofd_id", 123}, {"ofd_uid", kSimUid}, {"ofd_token", 0}});
  ASSERT_EQ(a.status, 200) << a.body.dump();
  row = Row(123);
  EXPECT_EQ(row["ID"], id);
  EXPECT_EQ(row["local_name"], "");
  EXPECT_EQ(row["ofd_token"], 555);
  EXPECT_EQ(row["bindings"], TJson::array());
  EXPECT_EQ(LoadOperator(cashier.id).bindings, TIds{});
  EXPECT_EQ(LoadOperator(dropped.id).bindings, TIds{});
  // The save updated the same row, with the same ID, instead of adding one.
  EXPECT_EQ(StoredRows().size(), 1u);

  // Another administrator may not take it over.
  AddOperator("Other", "4444", lrAdministrator);
  // Another administrator's save of a register already owned is refused with 403 and code 71.
  a = Send("/SaveKKM", {{"pin", "4444"}, {"ofd_id", 123}, {"ofd_uid", kSimUid}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["response_code"], 71);
}

// Clients that save one new register at once, round after round: one row per register. The
// first save holds the register until its row exists; the others then find that row.
TEST_F(ServiceSaveKKM, ParallelSavesOfANewRegisterStoreOneRow) {
  AddOperator("Admin", "1111", lrAdministrator);
  constexpr int kRounds = 5, kClients = 8;
  for (int round = 0; round < kRounds; ++round) {
    // Each round uses a fresh ofd_id, so every round starts with a register that is not yet
    // stored.
    const std::int64_t ofd_id = 800 + round;
    std::vector<std::future<int>> saves;
    for (int i = 0; i < kClients; ++i) {
      // Capturing ofd_id by reference holds, because every future is joined before the round ends.
      saves.push_back(std::async(std::launch::async, [&] {
        return Send("/SaveKKM", {{"pin", "1111"}, {"ofd_id", ofd_id}, {"ofd_uid", kSimUid}}).status;
      }));
    }
    // The later saves must also succeed, since they find the row the first save created.
    for (auto& save : saves) EXPECT_EQ(save.get(), 200);
  }
  std::vector<std::int64_t> ids = OfdIds(StoredRows());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{800, 801, 802, 803, 804}));
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceSaveKKM, RefusalsStoreNothing) {
  AddOperator("Admin", "1111", lrAdministrator);
  TOfdSimFault blocked;
  blocked.result_code = 15;
  // The surrounding spaces are trimmed, and the ad text is appended after CRLF in the answer's
  // data.
  blocked.result_text = " Blocked by the tax office ";
  blocked.ticket_ads = {{4, 1, "Call 1414"}};
  sim_->SetFault(301, blocked);
  TOfdSimFault refused;
  refused.result_code = 2;
  sim_->SetFault(302, refused);
  TOfdSimRegister foreign = DefaultOfdSimRegister(303);
  // The simulator's register data for 303 carries a serial number other than the default one, and
  // the save is refused with code 9.
  foreign.reg_info.kkm.serial_number = "XYZ00000000000303";
  sim_->SetRegister(foreign);

  struct TCase {
    std::string body;
    int status, code;
    std::string data;  // expected response_data when not empty
  };
  const std::string uid = kSimUid;
  // An array body gives code 5, a non-numeric ofd_id 73, a missing ofd_id 61 and an unknown uid
  // 78. The OFD's code 15 becomes 62 with the OFD's text, its code 2 becomes 42, and the other
  // serial number gives 9.
  const TCase cases[] = {
      {R"([1])", 403, 5, ""},
      {R"({"pin":"1111","ofd_id":"x"})", 500, 73, ""},
      {R"({"pin":"1111"})", 400, 61, ""},
      {R"({"pin":"1111","ofd_id":300,"ofd_uid":"nope"})", 400, 78, ""},
      {R"({"pin":"1111","ofd_id":301,"ofd_uid":")" + uid + R"("})", 500, 62,
       "Blocked by the tax office\r\nCall 1414"},
      {R"({"pin":"1111","ofd_id":302,"ofd_uid":")" + uid + R"("})", 500, 42, ""},
      {R"({"pin":"1111","ofd_id":303,"ofd_uid":")" + uid + R"("})", 500, 9, ""},
  };
  for (const TCase& c : cases) {
    test::TAnswer a = SendRequest(processor_, "POST", "/SaveKKM", c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " " << a.body.dump();
    EXPECT_EQ(a.body["response_code"], c.code) << c.body;
    if (!c.data.empty()) {
      EXPECT_EQ(a.body["response_data"], c.data) << c.body;
    }
  }
  // With the simulator stopped, the save fails with code 20.
  sim_->Stop();  // the OFD cannot be reached
  test::TAnswer a = Send("/SaveKKM", {{"pin", "1111"}, {"ofd_id", 304}, {"ofd_uid", kSimUid}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["response_code"], 20);
  // No refusal stored a row or left a register held.
  EXPECT_TRUE(StoredRows().empty());
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceSaveKKM, MonitorUploadsTheOfflineQueueOfARegister) {
  AddOperator("Admin", "1111", lrAdministrator);
  ASSERT_EQ(Send("/SaveKKM", {{"pin", "1111"}, {"ofd_id", 600}, {"ofd_uid", kSimUid}}).status, 200);
  // Offline but with an invalid token, so the upload skips it.
  AddKKM({{"ofd_id", 601}, {"is_offline", true}, {"is_invalid_token", true}});  // not sent

  // A receipt made while the register is offline waits in the journal.
  std::unique_ptr<TKKMObject> kkm = processor_.GetKKM(600);
  ASSERT_NE(kkm, nullptr);
  kkm->is_offline = true;
  kkm->offline_start_date = Now();
  // Saved as offline; a positive id means the request was journaled.
  ASSERT_GT(kkm->SaveRequest(SampleTicket(12.5, "1001"), true, 1), 0);
  processor_.ReleaseKKM(kkm, true);
  EXPECT_EQ(Row(600)["is_offline"], true);
  // Nothing is sent before the monitor runs.
  EXPECT_EQ(sim_->RequestCount(600, 1), 0u);

  // Starts upload workers, which have to be joined before the checks.
  processor_.CheckOfflineQueue();
  processor_.WaitForUploadWorkers();
  // One request of kind 1 reached the simulator, and register 600 is back online.
  EXPECT_EQ(sim_->RequestCount(600, 1), 1u);
  EXPECT_EQ(Row(600)["is_offline"], false);
  EXPECT_EQ(Row(601)["is_offline"], true);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
  // Two registers are offline (600 and 601), and one of them has an invalid token.
  EXPECT_NE(
      OrdalisLog().find("TOrdalisProcessor.CheckOfflineQueue: [Offline / InvalidToken]: 2 / 1"),
      std::string::npos);
}

TEST_F(ServiceSaveKKM, TransactionListGivesSummariesNewestFirst) {
  TKKMOperator admin = AddOperator("Admin", "1111", lrAdministrator);
  TKKMOperator cashier = AddOperator("Cashier", "2222", lrCashier);
  TKKMOperator senior = AddOperator("Senior", "3333", lrSeniorCashier);
  ASSERT_EQ(Send("/SaveKKM", {{"pin", "1111"},
                              {"ofd_id", 700},
                              {"ofd_uid", kSimUid},
                              {"bindings", {cashier.id, senior.id}}})
                .status,
            200);
  ASSERT_EQ(Send("/SaveKKM", {{"pin", "1111"}, {"ofd_id", 701}, {"ofd_uid", kSimUid}}).status, 200);

  // Each journal call advances the clock one second first, so the entries for 700 fall at 10:00:01
  // through 10:00:06.
  TManualClock clock(TDateTime::FromParts(2026, 3, 2, 10, 0, 0).ToUnixMs());
  SetClock(&clock);
  namespace pm = proto::message;
  auto journal = [&](std::uint32_t ofd_id, const pm::TRequest& request) {
    clock.Advance(1000);
    std::unique_ptr<TKKMObject> kkm = processor_.GetKKM(ofd_id);
    ASSERT_GT(kkm->SaveRequest(request, false, 1), 0);
    // Released without storing; the journaling itself writes the transaction.
    processor_.ReleaseKKM(kkm, false);
  };
  journal(700, SampleTicket(12.5, "F1"));
  pm::TRequest deposit;
  deposit.set_command(pm::COMMAND_MONEY_PLACEMENT);
  deposit.money_placement.datetime.FromDateTime(Now());
  deposit.money_placement.set_operation(proto::report::MONEY_PLACEMENT_DEPOSIT);
  deposit.money_placement.sum.FromCurrency(TCurrency::FromDouble(100));
  for (int f : {1, 3}) deposit.money_placement.SetFieldHasValue(f, true);
  deposit.SetFieldHasValue(7, true);
  journal(700, deposit);
  pm::TRequest x;
  x.set_command(pm::COMMAND_REPORT);
  x.report.set_report(proto::report::REPORT_X);
  x.report.date_time.FromDateTime(Now());
  auto& zx = x.report.zx_report;
  zx.date_time.FromDateTime(Now());
  zx.set_shift_number(1);
  zx.cash_sum.FromCurrency(TCurrency());
  zx.revenue.sum.FromCurrency(TCurrency::FromDouble(50));
  zx.revenue.set_is_negative(true);
  zx.revenue.SetFieldHasValue(1, true);
  proto::report::TNonNullableSum sum;
  sum.set_operation(proto::common::OPERATION_SELL);
  sum.sum.FromCurrency(TCurrency::FromDouble(12.5));
  sum.SetFieldHasValue(2, true);
  zx.non_nullable_sums.push_back(sum);
  for (int f : {1, 13, 14, 15}) zx.SetFieldHasValue(f, true);
  for (int f : {2, 4}) x.report.SetFieldHasValue(f, true);
  x.SetFieldHasValue(4, true);
  journal(700, x);
  pm::TRequest z;
  z.set_command(pm::COMMAND_CLOSE_SHIFT);
  z.close_shift.close_time.FromDateTime(Now());
  z.close_shift.SetFieldHasValue(1, true);
  z.SetFieldHasValue(3, true);
  journal(700, z);
  journal(700, SampleTicket(7, "F2"));
  pm::TRequest info;
  info.set_command(pm::COMMAND_INFO);
  journal(700, info);
  journal(701, SampleTicket(1, "OTHER"));
  SetClock(nullptr);

  auto list = [&](const TJson& filters) {
    TJson body = filters;
    body["pin"] = "3333";
    body["kkm_ofd_id"] = 700;
    test::TAnswer a = Send("/GetTransactionList", body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    std::vector<std::string> out;
    for (const TJson& e : a.body["response_data"]) {
      const TJson& b = e["body"];
      out.push_back(std::to_string(e["command"].get<int>()) +
                    (b.contains("fiscal_id") ? b["fiscal_id"].get<std::string>() : ""));
    }
    return out;
  };
  using TList = std::vector<std::string>;
  // Newest first, with command numbers 1 for the tickets, 2 for the shift close, 3 for the X
  // report and 6 for the deposit. The info request and register 701's ticket do not appear.
  EXPECT_EQ(list(TJson::object()), (TList{"1F2", "2", "3", "6", "1F1"}));
  // A type list that matches none of these entries filters nothing.
  EXPECT_EQ(list({{"command_type_list", {4, 7}}}), (TList{"1F2", "2", "3", "6", "1F1"}));
  EXPECT_EQ(list({{"command_type_list", {1}}, {"fiscal_id", "F1"}}), (TList{"1F1"}));
  // fiscal_id on its own filters only tickets: F2 is dropped while the other commands stay.
  EXPECT_EQ(list({{"fiscal_id", "F1"}}), (TList{"2", "3", "6", "1F1"}));
  // Order stays newest first, whatever the order of the type list.
  EXPECT_EQ(list({{"command_type_list", {6, 3}}}), (TList{"3", "6"}));
  // The period end is inclusive: the deposit at exactly 10:00:02 is kept.
  EXPECT_EQ(list({{"period_end", "2026-03-02T10:00:02.000"}}), (TList{"6", "1F1"}));

  test::TAnswer a = Send("/GetTransactionList", {{"pin", "1111"}, {"kkm_ofd_id", 700}});
  const TJson& entries = a.body["response_data"];
  ASSERT_EQ(entries.size(), 5u);
  // The summary numbers the sell operation 2 and the cash payment 0.
  EXPECT_EQ(entries[4]["body"],
            (TJson{{"operation", 2}, {"payments", {0}}, {"sum", 12.5}, {"fiscal_id", "F1"}}));
  EXPECT_EQ(entries[3]["body"], (TJson{{"operation", 0}, {"sum", 100}}));
  // is_negative turns the revenue of 50 into -50.
  EXPECT_EQ(entries[2]["body"],
            (TJson{{"type", 1},
                   {"revenue", -50},
                   {"non_nullable_sums", {{{"operation", 2}, {"sum", 12.5}}}}}));
  // The third journal call happened at 10:00:03.
  EXPECT_EQ(entries[2]["date"], "2026-03-02T10:00:03.000");
  EXPECT_EQ(entries[2]["is_offline"], false);

  // The cashier is not bound to 700, while the senior cashier used above is.
  EXPECT_EQ(Send("/GetTransactionList", {{"pin", "2222"}, {"kkm_ofd_id", 700}}).status, 403);
  // An unknown register gives 400 with code 17; a non-numeric id gives code 73.
  a = Send("/GetTransactionList", {{"pin", "1111"}, {"kkm_ofd_id", 799}});
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body["response_code"], 17);
  a = Send("/GetTransactionList", {{"pin", "1111"}, {"kkm_ofd_id", "x"}});
  EXPECT_EQ(a.body["response_code"], 73);
  EXPECT_TRUE(processor_.BusyListSnapshot().empty());
}

TEST_F(ServiceKKM, LogFilesComeAsZipArchives) {
  AddOperator("Admin", "1111", lrAdministrator);
  WriteLog(GetLogFileName("kkm_5"), "a line of register 5", ltInfo);
  WriteLog(DataBaseLogFileName(), "a storage line", ltInfo);
  struct TCase {
    std::string body;
    std::string zip_name;  // empty: 404
    std::string line;
  };
  const std::string today = Now().FormatDate();
  // "KKM" as a string is accepted too, and the compact date still gives today's archive. The
  // storage log is returned for database:true. Path-like ids, a day with no logs, malformed dates
  // and arrays give 404.
  const TCase cases[] = {
      {R"({"pin":"1111","kkm":5})", today + "_kkm_5.zip", "a line of register 5"},
      {R"({"pin":"1111","KKM":"5","date":"20241122"})", today + "_kkm_5.zip",
       "a line of register 5"},
      {R"({"pin":"1111","kkm":5,"database":true})", "", "a storage line"},
      {R"({"pin":"1111","kkm":"../../x"})", "", ""},
      {R"({"pin":"1111","kkm":5,"date":"1999-01-01"})", "", ""},
      {R"({"pin":"1111","kkm":5,"date":"1999-1x-01"})", "", ""},
      {R"({"pin":"1111","kkm":[1]})", "", ""},
  };
  for (const TCase& c : cases) {
    httplib::Response res = test::SendRaw(processor_, "POST", "/GetLogFile", c.body);
    if (c.line.empty()) {
      EXPECT_EQ(res.status, 404) << c.body;
      EXPECT_EQ(res.get_header_value("Content-Type"), "text/plain") << c.body;
      // A 404 answer is plain text that starts with the exception line.
      EXPECT_EQ(res.body.rfind("GetLogFile exception: [", 0), 0u) << res.body;
      continue;
    }
    ASSERT_EQ(res.status, 200) << c.body << " " << res.body;
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/save");
    if (!c.zip_name.empty()) {
      EXPECT_EQ(res.get_header_value("Content-Disposition"),
                "attachment; filename=\"" + c.zip_name + "\"");
    }
    test::WriteFile(dir_ + "/got.zip", res.body);
    // The archive is checked with the unzip command line tool, whose output is searched for the
    // written line.
    ASSERT_EQ(std::system(("cd " + dir_ + " && unzip -p got.zip > got.txt").c_str()), 0);
    EXPECT_NE(test::ReadFile(dir_ + "/got.txt").find(c.line), std::string::npos) << c.body;
  }
  // Asking for a day creates nothing.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Nembra/LOGS/1999-01-01"));
}

}  // namespace
}  // namespace ordalis
