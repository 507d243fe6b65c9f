// Request sizes and nesting that the front end refuses before a handler sees them.
#include "service_test_util.h"
#include "uOrdalis.h"

namespace ordalis {
namespace {

using test::TAnswer;

TJson Envelope(int code, const TJson& data) {
  TJson e = TJson::object();
  e["response_code"] = code;
  e["response_data"] = data;
  e["message"] = "";
  return e;
}

std::string Nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + "1" +
         std::string(static_cast<std::size_t>(levels), ']');
}

class ServiceLimits : public test::TServiceFixture {
 protected:
  TOrdalisProcessor processor_;
};

TEST_F(ServiceLimits, BodiesOverTheLimitAndTooDeepBodies) {
  AddOperator("Admin", "8462", lrAdministrator);
  // A body of exactly the limit: JSON padded with blanks.
  std::string at_limit = R"({"pin":"8462"})";
  at_limit.resize(kDefaultHttpMaxBodySize, ' ');
  const std::string deep = R"({"pin":"8462","custom_data":{"a":)" + Nested(100000) + "}}";
  struct TCase {
    const char* name;
    const char* target;
    std::string body;
    int status;
    TJson envelope;
  } cases[] = {
      {"at the limit", "/GetOperatorList", at_limit, 200, TJson()},
      {"one byte over", "/Ping", at_limit + " ", 413, Envelope(94, "request_body_too_large")},
      {"over, with a valid access code", "/GetOperatorList", at_limit + " ", 413,
       Envelope(94, "request_body_too_large")},
      // Too deep is unreadable: no access code comes out of it, and Ping does not read it.
      {"deep, no access check", "/Ping", "{\"a\":" + std::string(160000, '[') + "],\"b\":1}", 200,
       Envelope(0, "ok")},
      {"deep, with access check", "/SaveOperator", deep, 403, Envelope(5, "invalid_access_code")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TAnswer a = test::SendRequest(processor_, "POST", c.target, c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.envelope.is_null()) {
      EXPECT_EQ(a.body, c.envelope);
    }
  }
  // A refused body is never logged; the request line is.
  const std::string log = OrdalisLog();
  std::size_t bodies = 0;
  for (std::size_t at = log.find("RequestBody:"); at != std::string::npos;
       at = log.find("RequestBody:", at + 1))
    ++bodies;
  EXPECT_EQ(bodies, 3u) << "the two bodies over the limit are not logged";
  EXPECT_LT(log.size(), 2 * kDefaultHttpMaxBodySize);
}

}  // namespace
}  // namespace ordalis
