// The measure unit catalogue that receipts print next to quantities.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "lib_Consts.h"

using namespace ordalis;

TEST(RenderMeasureUnits, ShortNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"796", "дана/шт"}, {"116", "кг"},  {"5114", "қзм/усл"}, {"006", "м"},
      {"021", "өқм/пог.м"}, {"162", "мкар/кар"}, {"110", "мм³"}, {"113", "м³"},
      {"6", ""},  // the metre is "006"; leading zeros count
      {"", ""},   {"999", ""}, {" 796", ""},
  };
  // Codes are matched as exact strings, so "6" and " 796" find nothing. An unknown or empty code
  // gives an empty name, not an error.
  for (const auto& [code, expected] : cases) EXPECT_EQ(GetMeasureShortName(code), expected) << code;
}

TEST(RenderMeasureUnits, NamesByKey) {
  EXPECT_EQ(GetMeasureNameByCode("796", "name_ru"), "Штука");
  EXPECT_EQ(GetMeasureNameByCode("796", "name_kz"), "Дана");
  EXPECT_EQ(GetMeasureNameByCode("868", "short_name_kz"), "бөт");
  EXPECT_EQ(GetMeasureNameByCode("868", "code"), "868");
  // A key that no entry has gives an empty string.
  EXPECT_EQ(GetMeasureNameByCode("868", "unknown_key"), "");
}

TEST(RenderMeasureUnits, CatalogueHoldsThirtyThreeUniqueUnitsWithAllKeys) {
  // Parsing as ordered JSON keeps each entry's keys in their written order, which the key check
  // below relies on.
  auto units = nlohmann::ordered_json::parse(MeasureUnitsJson);
  ASSERT_EQ(units.size(), 33u);
  std::set<std::string> codes;
  for (const auto& u : units) {
    std::vector<std::string> keys;
    for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name_ru", "name_kz", "short_name_kz",
                                              "short_name_ru", "code"}));
    codes.insert(u["code"].get<std::string>());
    EXPECT_FALSE(GetMeasureShortName(u["code"]).empty());
  }
  // The set size equals the entry count, so no code appears twice.
  EXPECT_EQ(codes.size(), 33u);
}
