// Nesting limits of JSON read from outside.
#include <gtest/gtest.h>

#include "uJson.h"
#include "uOrdalisTypes.h"

namespace ordalis {
namespace {

// `levels` arrays, one inside the other, around a 1.
std::string Nested(int levels, const std::string& open = "[", const std::string& close = "]") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += "1";
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(JsonDepth, TheLimitHoldsWhileParsing) {
  // At the limit the value reads and survives the walks that recurse over it.
  TJson deepest = ParseJsonText(Nested(kMaxJsonDepth));
  EXPECT_EQ(DumpJson(deepest), Nested(kMaxJsonDepth));
  EXPECT_EQ(TJson(deepest), deepest);

  struct TCase {
    std::string name, text;
  } cases[] = {
      {"one level more", Nested(kMaxJsonDepth + 1)},
      {"objects", "{\"a\":" + Nested(kMaxJsonDepth, "{\"a\":", "}") + "}"},
      // The text that took the whole process down once: 160 000 open arrays, never closed.
      {"160000 levels", "{\"a\":" + std::string(160000, '[') + "],\"b\":1}"},
      {"after a valid part", "{\"pin\":\"1234\",\"custom_data\":" + Nested(40000) + "}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseJsonText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const EJsonDeserializationError& e) {
      EXPECT_EQ(e.Code(), rcSourceObjectDeserializationError);
      EXPECT_EQ(std::string(e.what()), "JSON nested deeper than 256 levels");
    }
  }
  // Texts the service wrote around such a value have a little more room.
  EXPECT_NO_THROW(ParseJsonText("[" + Nested(kMaxJsonDepth) + "]", kMaxOwnJsonDepth));
}

// Records read from text inherit the limit: a deep free value never reaches a record.
TEST(JsonDepth, RecordsRefuseDeepFreeValues) {
  const std::string deep =
      R"({"name":"A","access_pin":"1234","custom_data":{"x":)" + Nested(kMaxJsonDepth) + "}}";
  EXPECT_THROW(ParseJson<TKKMOperator>(deep), EJsonDeserializationError);
  const std::string shallow = R"({"name":"A","access_pin":"1234","custom_data":{"x":[[1]]}})";
  EXPECT_EQ(ParseJson<TKKMOperator>(shallow).custom_data, TJson::parse(R"({"x":[[1]]})"));
}

}  // namespace
}  // namespace ordalis
