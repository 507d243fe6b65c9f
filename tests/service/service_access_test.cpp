// Who gets in: guessed access codes, roles outside the enumeration, administrators and what
// they may change, and what the log keeps of credentials.
#include <httplib.h>

#include "service_test_util.h"
#include "uClock.h"
#include "uDBUtils.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using TIds = std::vector<std::int64_t>;

// Runs requests through an in-process TOrdalisProcessor with a manual clock, so lockout timing is
// driven only by Advance.
class ServiceAccess : public test::TServiceFixture {
 protected:
  void SetUp() override {
    test::TServiceFixture::SetUp();
    // A fixed start time keeps the lockout arithmetic and the log lines the same on every run.
    clock_.Set(TDateTime::FromParts(2026, 3, 2, 10, 0, 0).ToUnixMs());
    SetClock(&clock_);
  }
  void TearDown() override {
    // The clock is cleared before the fixture goes away, since the processor would otherwise keep
    // a pointer to the destroyed clock_.
    SetClock(nullptr);
    test::TServiceFixture::TearDown();
  }
  // One POST from `address`; the answer's status and response_code.
  std::pair<int, int> Post(const std::string& path, const TJson& body,
                           const std::string& address = "10.0.0.7",
                           const std::string& headers = "") {
    THttpRequestView v;
    v.Method = "POST";
    v.Path = v.Target = path;
    v.Host = "h";
    v.RemoteIP = address;
    v.RawHeaders = headers;
    v.Body = body.dump();
    httplib::Response res;
    THttpResponse response;
    response.Raw = &res;
    processor_.HandleRequest(v, response);
    // Every answer must be a JSON object with response_code; otherwise parse or get throws and the
    // test fails there.
    last_ = TJson::parse(res.body);
    return {res.status, last_["response_code"].get<int>()};
  }
  std::int64_t AddKKM(const TJson& row) {
    TDBConnectionPtr connection = GetDBConnection();
    // Inserts a register row as JSON text straight into the database, bypassing the service's
    // checks, and returns the new id.
    return DBInsertObjectText(*connection, "TKKMObject", row.dump());
  }
  TKKMOperator Stored(std::int32_t id) {
    TKKMOperator op;
    TDBConnectionPtr connection = GetDBConnection();
    // Reads the stored operator back by id, to check what refused requests left unchanged.
    DBOperatorGetByField(connection, op, "id", std::to_string(id), true);
    return op;
  }

  TManualClock clock_;
  TOrdalisProcessor processor_;
  TJson last_;
};

using TAnswerPair = std::pair<int, int>;
// A refusal is HTTP 403 with response_code 5; success is 200 with 0.
const TAnswerPair kRefused{403, 5};
const TAnswerPair kOk{200, 0};

TEST_F(ServiceAccess, WrongAccessCodesLockTheAddressOutForAMinute) {
  AddOperator("Admin", "8462", lrAdministrator);
  const TJson right = {{"pin", "8462"}};
  auto wrong = [&](int n, const std::string& address = "10.0.0.7") {
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(Post("/GetOperatorList", {{"pin", "0000"}}, address), kRefused);
  };
  // Four wrong codes, a right one clears them, four more: still in.
  wrong(4);
  EXPECT_EQ(Post("/GetOperatorList", right), kOk);
  wrong(4);
  EXPECT_EQ(Post("/GetOperatorList", right), kOk);
  // Wrong codes older than a minute no longer count.
  wrong(4);
  // After exactly 60000 ms the four earlier codes have aged out, so the single new wrong one is
  // the only one counted.
  clock_.Advance(60000);
  wrong(1);
  EXPECT_EQ(Post("/GetOperatorList", right), kOk);

  // The fifth within a minute locks the address out: even the right code is not looked at,
  // while another address goes on as before.
  wrong(5);
  EXPECT_EQ(Post("/GetOperatorList", right), kRefused);
  EXPECT_EQ(Post("/SaveKKM", right), kRefused);
  EXPECT_EQ(Post("/Ping", TJson::object()), kOk);  // no access code needed
  EXPECT_EQ(Post("/GetOperatorList", right, "10.0.0.8"), kOk);
  // 59999 ms is still locked and the next millisecond frees it: the lock lasts exactly 60000 ms.
  clock_.Advance(59999);
  EXPECT_EQ(Post("/GetOperatorList", right), kRefused);
  clock_.Advance(1);
  EXPECT_EQ(Post("/GetOperatorList", right), kOk);

  // Each log line carries a "] " before the text and ends with "\r\n".
  const std::string log = OrdalisLog();
  EXPECT_NE(log.find("] 10.0.0.7 is locked out for 60 s after 5 wrong access codes\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("] Access code not checked: 10.0.0.7 is locked out after wrong access "
                     "codes\r\n"),
            std::string::npos);
}

TEST_F(ServiceAccess, RolesOutsideTheEnumerationGetNowhere) {
  AddOperator("Admin", "1111", lrAdministrator);
  AddOperator("Wrapped", "3333", static_cast<TKKMOperatorRole>(33));  // 1 << 33 wraps to 2
  AddOperator("Unknown", "4444", lrUnknown);
  for (const char* pin : {"3333", "4444"}) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(
        Post("/SaveOperator", {{"pin", pin}, {"name", "X"}, {"access_pin", "5555"}, {"role", 1}}),
        kRefused);
    EXPECT_EQ(Post("/GetKKMList", {{"pin", pin}}), kRefused);
  }
  // Each of these roles draws 400 with response_code 2 even from an administrator; roles 1 and 3,
  // used in the next test, are accepted.
  for (int role : {0, 4, 33, 255}) {
    SCOPED_TRACE(role);
    EXPECT_EQ(Post("/SaveOperator",
                   {{"pin", "1111"}, {"name", "X"}, {"access_pin", "5555"}, {"role", role}}),
              (TAnswerPair{400, 2}));
  }
}

// Admin "A" made "B"; "C" was made by nobody the callers know. A register "R" is A's.
TEST_F(ServiceAccess, AnAdministratorChangesOnlyWhatIsHis) {
  const TKKMOperator a = AddOperator("A", "1111", lrAdministrator);
  const TKKMOperator c = AddOperator("C", "3333", lrAdministrator);
  ASSERT_EQ(
      Post("/SaveOperator", {{"pin", "1111"}, {"name", "B"}, {"access_pin", "2222"}, {"role", 1}}),
      kOk);
  // The id of the new operator comes back in response_data.id.
  const std::int64_t b = last_["response_data"]["id"].get<std::int64_t>();
  // The register is inserted with owner_id of A, so only A owns it.
  const std::int64_t r = AddKKM({{"ofd_id", 700}, {"owner_id", a.id}});
  ASSERT_EQ(Post("/SaveOperator",
                 {{"pin", "2222"}, {"name", "Till"}, {"access_pin", "6666"}, {"role", 3}}),
            kOk);
  // Till is made by B with role 3.
  const std::int64_t till = last_["response_data"]["id"].get<std::int64_t>();

  struct TCase {
    const char* name;
    const char* path;
    TJson body;
    TAnswerPair answer;
  } cases[] = {
      {"B takes A's access code over",
       "/SaveOperator",
       {{"pin", "2222"}, {"id", a.id}, {"name", "A"}, {"access_pin", "7777"}, {"role", 1}},
       kRefused},
      {"B demotes C",
       "/SaveOperator",
       {{"pin", "2222"}, {"id", c.id}, {"name", "C"}, {"access_pin", "3333"}, {"role", 3}},
       kRefused},
      {"B deletes C", "/DeleteOperator", {{"pin", "2222"}, {"id", c.id}}, kRefused},
      {"B binds himself to A's register",
       "/SaveOperator",
       {{"pin", "2222"},
        {"id", b},
        {"name", "B"},
        {"access_pin", "2222"},
        {"role", 1},
        {"bindings", {r}}},
       {403, 71}},
      {"B binds his cashier to A's register",
       "/SaveOperator",
       {{"pin", "2222"},
        {"id", till},
        {"name", "Till"},
        {"access_pin", "6666"},
        {"role", 3},
        {"bindings", {r}}},
       {403, 71}},
      {"B binds his cashier to a register still to come",
       "/SaveOperator",
       {{"pin", "2222"},
        {"id", till},
        {"name", "Till"},
        {"access_pin", "6666"},
        {"role", 3},
        {"bindings", {r + 1}}},
       {403, 71}},
      {"A changes B, whom he made",
       "/SaveOperator",
       {{"pin", "1111"}, {"id", b}, {"name", "B2"}, {"access_pin", "2222"}, {"role", 1}},
       kOk},
      {"B renames himself",
       "/SaveOperator",
       {{"pin", "2222"}, {"id", b}, {"name", "B3"}, {"access_pin", "2222"}, {"role", 1}},
       kOk},
      {"A binds B's cashier to his register",
       "/SaveOperator",
       {{"pin", "1111"},
        {"id", till},
        {"name", "Till"},
        {"access_pin", "6666"},
        {"role", 3},
        {"bindings", {r}}},
       kRefused},  // the cashier is B's
  };
  // Cases run in order against shared state: B is renamed to B2 and then to B3 before the last
  // case.
  for (const TCase& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(Post(t.path, t.body), t.answer) << last_.dump();
  }
  // None of the refused cases changed anything: A keeps his code, C his role, and B and Till stay
  // without bindings.
  EXPECT_EQ(Stored(a.id).access_pin, "1111");
  EXPECT_EQ(Stored(c.id).role, lrAdministrator);
  EXPECT_EQ(Stored(static_cast<std::int32_t>(b)).bindings, TIds{});
  EXPECT_EQ(Stored(static_cast<std::int32_t>(till)).bindings, TIds{});
  ASSERT_EQ(Post("/GetKKMList", {{"pin", "2222"}}), kOk);
  // B sees no registers, since the only one, R, is A's.
  EXPECT_EQ(last_["response_data"], TJson::array());
}

// The log of a request keeps no secret: not in the body at any depth and letter case, not
// in the headers.
TEST_F(ServiceAccess, LogsMaskEverySecret) {
  AddOperator("Admin", "8462", lrAdministrator);
  // Secrets sit under keys of mixed letter case and nested inside custom_data, and ofd_token is a
  // number rather than a string.
  Post("/SaveKKM",
       {{"PIN", "8462"},
        {"ofd_id", 0},
        {"ofd_token", 918273645},
        {"custom_data", {{"relay", {{"Proxy_Password", "hunter2"}}}, {"Access_Pin", "5150"}}}},
       "10.0.0.7",
       "Authorization: Basic dXNlcjpzM2NyM3Q=\r\nCookie: session=c00k1e\r\nX-Trace: 42");
  const std::string log = OrdalisLog();
  for (const char* secret : {"8462", "918273645", "hunter2", "5150", "dXNlcjpzM2NyM3Q", "c00k1e"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  // Authorization and Cookie are masked while other headers are kept as they are.
  EXPECT_NE(log.find("Authorization: ****\r\nCookie: ****\r\nX-Trace: 42\r\n"), std::string::npos)
      << log;
  // A masked numeric value is logged as the string "****".
  EXPECT_NE(log.find(R"("ofd_token":"****")"), std::string::npos) << log;
}

}  // namespace
}  // namespace ordalis
