/*
 * Checks the service's JSON layer against fixed cases and against nlohmann's own parser and
 * writer: number and date-time text forms, record fields written in declared order, keys read
 * without regard to case, settings defaults, masking of secret values and result code names. Every
 * test here runs under the CommonJson fixture, whose SetUp fixes the process time zone first, so
 * date-times converted to or from universal time give the same text on any machine. Two tests
 * build values and damaged texts from fixed seeds, so a failure repeats with the same input and
 * prints the text that caused it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "uJson.h"
#include "uOrdalisTypes.h"
#include "uTypes.h"

namespace ordalis {
namespace {

// Date-time tests need a fixed zone with no daylight saving.
class CommonJson : public ::testing::Test {
 protected:
  // Runs before each test. The third argument of setenv overwrites any TZ already set, and tzset
  // makes the C library read it again, so local-time conversions use the fixed zone.
  void SetUp() override {
    setenv("TZ", "ALMT-5", 1);  // UTC+5, no daylight saving
    tzset();
  }
};

TEST_F(CommonJson, NumberForms) {
  struct Case {
    double value;
    const char* text;
  };
  // Numbers keep 15 significant digits. 0.1 + 0.2 is not exactly 0.3 as a double but prints as
  // 0.3, 1/3 gives fifteen 3s, 1234567890123456 rounds its sixteenth digit to give ...460, and
  // negative zero prints without its sign.
  const Case cases[] = {{100.0, "100"},
                        {12.5, "12.5"},
                        {1.5, "1.5"},
                        {2.0, "2"},
                        {0.1, "0.1"},
                        {0.1 + 0.2, "0.3"},
                        {-3.25, "-3.25"},
                        {-0.0, "0"},
                        {123456789.123, "123456789.123"},
                        {1.0 / 3.0, "0.333333333333333"},
                        // Whole numbers below 10^15 are exact; above, 15 digits still hold.
                        {-999999999999999.0, "-999999999999999"},
                        {1.0e15, "1000000000000000"},
                        {1234567890123456.0, "1234567890123460"}};
  for (const Case& c : cases) EXPECT_EQ(FormatJsonNumber(c.value), c.text) << c.value;
  // TCurrency::FromRaw takes ten-thousandths: raw 1000000 is 100, 125000 is 12.5 and 1 is 0.0001.
  // Each is written with no trailing zeros.
  EXPECT_EQ(JsonNumber(TCurrency::FromRaw(1000000)).dump(), "100");
  EXPECT_EQ(JsonNumber(TCurrency::FromRaw(125000)).dump(), "12.5");
  EXPECT_EQ(JsonNumber(TCurrency::FromRaw(1)).dump(), "0.0001");
}

TEST_F(CommonJson, OperatorWrittenInFieldOrderWithNullAndEmptyArray) {
  TKKMOperator op;
  op.id = 7;
  op.name = "Әлия";
  op.access_pin = "1234";
  op.role = lrCashier;
  // Fields appear in declaration order. Unset ones still appear, the empty bindings as [] and the
  // unset free JSON as null.
  EXPECT_EQ(ToJson(op),
            R"({"id":7,"name":"Әлия","access_pin":"1234","role":3,"owner_id":0,"email":"",)"
            R"("bindings":[],"custom_data":null})");
  // A binding above the 32-bit range comes back whole. The free JSON is written in the service's
  // number forms, 1.0 as 1 and 2.50 as 2.5, with its member order kept.
  op.bindings = {5, 9000000000LL};
  op.custom_data = TJson::parse(R"({"a":1.0,"b":[2.50,{"c":3.0,"z":null}],"d":"x"})");
  EXPECT_EQ(
      ToJson(op),
      R"({"id":7,"name":"Әлия","access_pin":"1234","role":3,"owner_id":0,"email":"",)"
      R"("bindings":[5,9000000000],"custom_data":{"a":1,"b":[2.5,{"c":3,"z":null}],"d":"x"}})");
  // A record given up for its JSON writes the same, its free JSON moved out of it.
  const std::string copied = ToJson(op);
  // copied is taken first because TakeJsonObject moves custom_data out of op, as the null check
  // after it shows.
  EXPECT_EQ(DumpJson(TakeJsonObject(op)), copied);
  EXPECT_TRUE(op.custom_data.is_null());
}

TEST_F(CommonJson, KeysAreMatchedWithoutCaseAndUnknownKeysIgnored) {
  // Keys in other letter cases bind to the fields. A key that matches no field is skipped, even
  // when its value is an array.
  auto r = ParseJson<TSimpleMoneyPlacementRequest>(
      R"({"KKM_OFD_ID": 42, "Pin": "8462", "unknown": [1,2], "operation": 1, "sum": 0.1})");
  EXPECT_EQ(r.kkm_ofd_id, 42u);
  EXPECT_EQ(r.pin, "8462");
  EXPECT_EQ(r.operation, 1);
  // The exact comparison shows that sum holds the same double the text 0.1 denotes.
  EXPECT_EQ(r.sum, 0.1);
}

TEST_F(CommonJson, TicketRequestReadsNestedRecordsAndCurrency) {
  auto r = ParseJson<TSimpleTicketRequest>(R"({
    "kkm_ofd_id": 1, "operation": 2, "date_time": "2024-11-22T09:05:03.042",
    "operator": {"name": "Cashier", "custom_data": {"x": 1}},
    "items": [{"type": 1, "commodity": {"name": "Bread", "quantity": 1.5, "price": 1.5,
               "sum": 2.25, "taxes": [{"taxation_type": 100, "percent": 12,
               "sum": 0.24, "is_in_total_sum": true}]}}],
    "payments": [{"type": 0, "sum": 3}],
    "amounts": {"total": 2.25, "taken": 3, "change": 0.75}})");
  EXPECT_EQ(r.operation, 2);
  EXPECT_EQ(r.operator_.name, "Cashier");
  EXPECT_EQ(r.operator_.custom_data["x"], 1);
  ASSERT_EQ(r.items.size(), 1u);
  // Currency fields hold ten-thousandths: a price of 1.5 reads as 15000, a 12 percent tax as
  // 120000 and 0.75 change as 7500.
  EXPECT_EQ(r.items[0].commodity.price.Raw(), 15000);
  EXPECT_EQ(r.items[0].commodity.taxes[0].percent.Raw(), 120000);
  EXPECT_TRUE(r.items[0].commodity.taxes[0].is_in_total_sum);
  EXPECT_EQ(r.amounts.change.Raw(), 7500);
  EXPECT_EQ(r.date_time.FormatIso(), "2024-11-22T09:05:03.042");
  EXPECT_EQ(r.date_time.FormatLog(), "2024-11-22 09:05:03.042");
  // A default TDateTime prints as 1899-12-30. Years outside four digits still format, as year 1
  // and year 10000 show.
  EXPECT_EQ(TDateTime().FormatLog(), "1899-12-30 00:00:00.000");
  EXPECT_EQ(TDateTime::FromParts(1, 1, 1, 23, 59, 59, 999).FormatLog(), "0001-01-01 23:59:59.999");
  EXPECT_EQ(TDateTime::FromParts(10000, 1, 2).FormatLog(), "10000-01-02 00:00:00.000");
  // Written back: currency in its short form, the operator under the key "operator".
  TJson back = ToJsonObject(r);
  // Written back, a whole currency amount loses its decimals and the field operator_ goes under
  // the key operator.
  EXPECT_EQ(back["items"][0]["commodity"]["price"].dump(), "1.5");
  EXPECT_EQ(back["payments"][0]["sum"].dump(), "3");
  EXPECT_EQ(back["operator"]["name"], "Cashier");
  EXPECT_EQ(back["operation"].dump(), "2");
  EXPECT_EQ(back["date_time"], "2024-11-22T09:05:03.042");
}

TEST_F(CommonJson, DateTimeTextsRoundTrip) {
  TDateTime t;
  ASSERT_TRUE(ParseJsonDateTime("2024-11-22T09:05:03.042", t));
  EXPECT_EQ(FormatJsonDateTime(t), "2024-11-22T09:05:03.042");
  // The zone is UTC+5.
  EXPECT_EQ(FormatJsonDateTime(t, true), "2024-11-22T04:05:03.042Z");
  TDateTime z;
  // Texts with Z or an offset are converted to the local zone, so both read back equal to t.
  ASSERT_TRUE(ParseJsonDateTime("2024-11-22T04:05:03.042Z", z));
  EXPECT_EQ(z, t);
  ASSERT_TRUE(ParseJsonDateTime("2024-11-22T06:05:03.042+02:00", z));
  EXPECT_EQ(z, t);
  // A date alone reads as midnight, and a time without milliseconds reads with .000.
  ASSERT_TRUE(ParseJsonDateTime("2024-11-22", z));
  EXPECT_EQ(FormatJsonDateTime(z), "2024-11-22T00:00:00.000");
  ASSERT_TRUE(ParseJsonDateTime("2024-11-22T09:05:03", z));
  EXPECT_EQ(FormatJsonDateTime(z), "2024-11-22T09:05:03.000");
  // Rejected: empty text, month 13, a one-digit hour, a word, a stray suffix, and a point with no
  // digits after it.
  for (const char* bad : {"", "2024-13-01", "2024-11-22T9:05", "yesterday",
                          "2024-11-22T09:05:03.042X", "2024-11-22T09:05:03."}) {
    EXPECT_FALSE(ParseJsonDateTime(bad, z)) << bad;
  }
  // The universal-time flag reaches nested date-times.
  TVersionRecordResponse v;
  v.startTime = t;
  EXPECT_EQ(ToJsonObject(v, true)["startTime"], "2024-11-22T04:05:03.042Z");
}

TEST_F(CommonJson, SubclassFieldsComeFirst) {
  // The expected list fixes the full key order, so a field added, removed or moved in these record
  // types fails here.
  TExtendedTicketResponse r;
  r.fiscal_id = "123";
  r.command_type = 1;
  TJson j = ToJsonObject(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"fiscal_id",
                                             "qr_code",
                                             "ofd_name",
                                             "ofd_url",
                                             "command_type",
                                             "is_offline",
                                             "is_invalid_token",
                                             "kkm_local_name",
                                             "operator_name",
                                             "fr_shift_number",
                                             "shift_document_number",
                                             "shift_state",
                                             "reg_info",
                                             "vat_certificate",
                                             "body",
                                             "ads_info"};
  EXPECT_EQ(keys, expected);
  // An unset body writes null and an empty ads_info writes an empty array.
  EXPECT_TRUE(j["body"].is_null());
  EXPECT_EQ(j["ads_info"].dump(), "[]");
  TSimpleTicketAD ad;
  ad.Text = "x";
  // The nested info record comes before Text, and the key keeps the capital letter it was declared
  // with.
  EXPECT_EQ(ToJson(ad), R"({"info":{"type":0,"version":0},"Text":"x"})");
}

// The service's parser builds the same trees as nlohmann's own: member order, a key given
// twice (first place, last value), nesting, numbers and escapes; objects of many members
// find their repeated keys too.
TEST_F(CommonJson, ParsedTreesMatchTheLibrarysOwn) {
  // Objects of many members, with names given twice: one whose names' table fits on the
  // stack, one whose table does not.
  auto many = [](int members, int names) {
    std::string text = "{";
    for (int i = 0; i < members; ++i)
      text += "\"k" + std::to_string(i % names) + "\":" + std::to_string(i) + ",";
    text.back() = '}';
    return text;
  };
  // Key names repeat modulo their second argument. many(300, 250) gives k0 to k249 and then k0 to
  // k49 again, so those 50 keys keep their first place but take the later values: k3 is last set
  // by member 253. In many(40, 30), k9 is last set by member 39.
  const std::string wide = many(300, 250), middle = many(40, 30);
  const std::string texts[] = {
      R"({"b":1,"a":[1,2.5,-3,18446744073709551615,true,null,"x"],"c":{"d":{},"e":[]}})",
      R"({"a":1,"b":2,"a":3})",
      R"([{"k":"\u00e9\n\"q\"","k":[{"z":0}]},[],{}])",
      R"("plain")",
      R"(12)",
      wide,
      middle,
  };
  for (const std::string& text : texts) {
    const TJson ours = ParseJsonText(text);
    const TJson theirs = TJson::parse(text);
    EXPECT_EQ(ours, theirs) << text.substr(0, 80);
    // Dumped text is compared as well as the trees, so member order and number forms must also
    // match.
    EXPECT_EQ(DumpJson(ours), DumpJson(theirs)) << text.substr(0, 80);
  }
  EXPECT_EQ(ParseJsonText(wide).size(), 250u);
  EXPECT_EQ(ParseJsonText(wide)["k3"], 253);
  EXPECT_EQ(ParseJsonText(middle).size(), 30u);
  EXPECT_EQ(ParseJsonText(middle)["k9"], 39);
}

// The service's writer gives nlohmann's own text, compact and indented, for values of
// every kind: escapes, control characters, valid and broken UTF-8 (replaced), doubles of
// any bit pattern, extreme integers and nesting. Random values from a fixed seed.
TEST_F(CommonJson, WrittenTextsMatchTheLibrarysOwn) {
  // The fixed seed gives the same 3000 values on every run. ASSERT stops at the first value whose
  // text differs.
  std::mt19937_64 random(20261214);
  const std::string pieces[] = {
      "a",    "Z",        " ",    "\"",       "\\",           "/",
      "\n",   "\t",       "\b",   "\f",       "\r",           std::string(1, '\0'),
      "\x01", "\x1f",     "\x7f", "\xc3\xa9", "\xe2\x82\xb8", "\xf0\x9f\x98\x80",
      "\xc3", "\xe2\x82", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\x80"};
  auto text = [&] {
    std::string out;
    // Each string joins 0 to 7 of the 25 pieces. Joining them can split or misplace multi-byte
    // sequences, which gives broken UTF-8.
    for (int n = static_cast<int>(random() % 8); n > 0; --n) out += pieces[random() % 25];
    return out;
  };
  std::function<TJson(int)> value = [&](int depth) -> TJson {
    // Below depth 4 all eight cases can be drawn. Deeper down only the six scalar cases remain, so
    // nesting ends after a few levels.
    switch (random() % (depth > 3 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return random() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(random());
      case 3:
        return static_cast<std::uint64_t>(random());
      case 4: {
        double d;
        const std::uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        const double plain[] = {0.0, -0.0, 100.0, 12.5, 0.1, 1e21, 1e-7, 123456789012345.0};
        // Half of the doubles come from raw random bit patterns, which can include NaN and
        // infinities. The other half come from a fixed list of common forms.
        return random() % 2 ? d : plain[random() % 8];
      }
      case 5:
        return text();
      case 6: {
        TJson object = TJson::object();
        for (int n = static_cast<int>(random() % 5); n > 0; --n) object[text()] = value(depth + 1);
        return object;
      }
      default: {
        TJson array = TJson::array();
        for (int n = static_cast<int>(random() % 5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
    }
  };
  for (int i = 0; i < 3000; ++i) {
    const TJson v = value(0);
    for (bool indented : {false, true}) {
      // The reference is nlohmann's dump with an indent of 2 or none, without ASCII escaping, and
      // with invalid UTF-8 replaced instead of throwing.
      ASSERT_EQ(DumpJson(v, indented),
                v.dump(indented ? 2 : -1, ' ', false, TJson::error_handler_t::replace));
    }
  }
}

// The service's reader gives nlohmann's own trees (down to integer and unsigned types) and,
// for text that is not JSON, its own error messages. Texts are written from random values
// and then damaged at random: bytes replaced, dropped, doubled, cut off.
TEST_F(CommonJson, ReadTreesAndErrorsMatchTheLibrarysOwn) {
  std::mt19937_64 random(1214);
  // same compares type, size, object keys in order, and then scalars by their written text. An
  // integer and an unsigned of equal value therefore differ by type, and member order counts.
  std::function<bool(const TJson&, const TJson&)> same = [&](const TJson& a, const TJson& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
      auto i = a.begin();
      for (auto j = b.begin(); j != b.end(); ++i, ++j)
        if (i.key() != j.key() || !same(*i, *j)) return false;
      return true;
    }
    if (a.is_array()) return std::equal(a.begin(), a.end(), b.begin(), same);
    return DumpJson(a) == DumpJson(b);
  };
  // The first text stays within what the service's reader takes; each of the others
  // holds something it leaves to nlohmann.
  const std::string bases[] = {
      R"({"a":[1,-2,0,-0,18446744073709551615,-9223372036854775808,1.5e3,-0.0,2.5E+2,0.1],)"
      R"("b":{"c":"x\"\\\/\b\f\n\r\t","d":true,"e":false,"f":null},)"
      "\"a\":\"\xd0\x9a\xd0\xb0\xd1\x81\xd1\x81\xd0\xb0\",\"g\":[{\"k\":"
      "\"\xe2\x82\xb8\xf0\x9f\x98\x80\"},[[[]]],\"\"]}",
      "\xef\xbb\xbf {\"bom\": [ ] , \"x\" : { } }\r\n",
      R"({"u":"\u00e9\ud83d\ude00\u0001"})",
      "[18446744073709551616]",
      "[-9223372036854775809]",
      "[1E-400]",
      "[1e400]",
  };
  const char noise[] = "{}[]\",:\\ \t\n-+.eE0123456789tfnulrsa\x01\x80\xc3\xa9\xed\xff";
  int rejected = 0;
  for (int i = 0; i < 6000; ++i) {
    // Half the draws take the first base and the rest pick any of the seven, so most texts start
    // from the first.
    std::string text = bases[random() % 2 ? 0 : random() % 7];
    // Each text gets zero to three edits. Replacing or erasing does nothing when the position is
    // past the end, and resizing cuts the text off at that position.
    for (int n = static_cast<int>(random() % 4); n > 0; --n) {
      const std::size_t at = random() % (text.size() + 1);
      const char c = noise[random() % (sizeof noise - 1)];
      switch (random() % 4) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 2:
          text.insert(at, 1, c);
          break;
        default:
          text.resize(at);
      }
    }
    // An empty theirs_error means nlohmann accepted the text. The service must then accept it too
    // and build the same tree, and when the service rejects a text its message must equal
    // nlohmann's.
    std::string theirs_error;
    TJson theirs;
    try {
      theirs = TJson::parse(text);
    } catch (const TJson::exception& e) {
      theirs_error = e.what();
    }
    try {
      const TJson ours = ParseJsonText(text);
      ASSERT_EQ(theirs_error, "") << text;
      ASSERT_TRUE(same(ours, theirs)) << text;
    } catch (const EJsonDeserializationError& e) {
      ASSERT_EQ(std::string(e.what()), theirs_error) << text;
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 1000);  // the damage reaches the error paths
  EXPECT_LT(rejected, 5000);  // and leaves much text readable
}

TEST_F(CommonJson, MalformedInputFailsWithCode73) {
  const char* bad[] = {
      "",                                       // empty body
      "not json",                               // not JSON
      "[1,2]",                                  // not an object
      R"({"kkm_ofd_id": "12"})",                // string for a number
      R"({"kkm_ofd_id": -1})",                  // negative into unsigned
      R"({"kkm_ofd_id": 4294967296})",          // out of 32-bit range
      R"({"kkm_ofd_id": 1.5})",                 // fraction into an integer
      R"({"pin": 1234})",                       // number for a string
      R"({"is_printable": "true"})",            // string for a Boolean
      R"({"items": {}})",                       // object for an array
      R"({"items": [5]})",                      // number for a record
      R"({"date_time": "22.11.2024"})",         // foreign date form
      R"({"operator": {"custom_data": "x"}})",  // text for free JSON
      "{\"pin\": \"\xff\xfe\"}",                // invalid UTF-8
      R"({"pin": "1")",                         // cut short
  };
  // Each text must throw EJsonDeserializationError with code 73. If the text is accepted,
  // ADD_FAILURE reports it; any other exception type escapes the catch and fails the test.
  for (const char* text : bad) {
    TSimpleTicketRequest r;
    try {
      FromJson(text, r);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const EJsonDeserializationError& e) {
      EXPECT_EQ(e.Code(), 73) << text;
      EXPECT_EQ(ErrorClassName(e), "EJsonDeserializationError");
    }
  }
}

TEST_F(CommonJson, ValuesBuiltInCodeReadLikeParsedOnes) {
  // nlohmann keeps positive numbers made from signed C++ values as signed.
  TJson j = {{"kkm_ofd_id", 5}, {"sum", 2}, {"operation", std::int64_t{1}}};
  // r is read from text and built from the tree made in code. Their output must match, so the
  // signed 5 lands in the unsigned field the same way the parsed one does.
  auto r = ParseJson<TSimpleMoneyPlacementRequest>(j.dump());
  TSimpleMoneyPlacementRequest built;
  FromJsonObject(j, built);
  EXPECT_EQ(built.kkm_ofd_id, 5u);
  EXPECT_EQ(built.sum, 2.0);
  EXPECT_EQ(ToJson(built), ToJson(r));
  TSimpleTicketAdInfo big;
  // 9.3e18 and 1.9e19 are too large for their fields and throw. 18446744073709551615, the largest
  // 64-bit unsigned value, is read as an integer and fits version exactly.
  EXPECT_THROW(FromJson(R"({"type": 9.3e18})", big), EJsonDeserializationError);
  EXPECT_THROW(FromJson(R"({"version": 1.9e19})", big), EJsonDeserializationError);
  FromJson(R"({"version": 18446744073709551615})", big);
  EXPECT_EQ(big.version, 18446744073709551615ULL);
}

TEST_F(CommonJson, AbsentAndNullKeysLeaveZeroValues) {
  // null counts as absent, so the string and array stay empty. 5.0 is a whole number, so it reads
  // into the unsigned image_width.
  auto r = ParseJson<TSimpleTicketRequest>(R"({"pin": null, "items": null, "image_width": 5.0})");
  EXPECT_EQ(r.pin, "");
  EXPECT_TRUE(r.items.empty());
  EXPECT_EQ(r.image_width, 5u);
  EXPECT_EQ(r.date_time, TDateTime());
}

TEST_F(CommonJson, SettingsKeepBuiltInValuesForMissingNewKeys) {
  auto s = ParseJson<TOrdalisSettings>(R"({"http_port": 9000, "db_driver": "PG"})");
  EXPECT_EQ(s.http_port, 9000);
  EXPECT_EQ(s.log_level_to_file, llNone);  // missing keys of the file read as 0
  EXPECT_EQ(s.peer_password, kDefaultPeerPassword);
  EXPECT_EQ(s.ofd_test.host, "127.0.0.1");
  EXPECT_EQ(s.ofd_test.port, 7777);
  EXPECT_EQ(s.ofd_production.host, "");
  // SetDefaults fills the built-in settings, and a sample of the keys is checked in the object
  // written from them.
  TOrdalisSettings d;
  d.SetDefaults();
  TJson j = ToJsonObject(d);
  EXPECT_EQ(j["http_port"], 8080);
  EXPECT_EQ(j["log_level_to_screen"], 1);
  EXPECT_EQ(j["db_host"], "127.0.0.1");
  EXPECT_EQ(j["db_name_ordalis"], "ORDLS");
  EXPECT_EQ(j["graylog_port"], 0);
  // The settings answer of the peer link round-trips.
  TMasterHostResponse m;
  m.Settings = d;
  m.Settings.ofd_production.host = "10.0.0.1";
  auto back = ParseJson<TMasterHostResponse>(ToJson(m));
  // The answer is compared as text, so every settings field survives the round trip, including the
  // changed production host.
  EXPECT_EQ(ToJson(back), ToJson(m));
}

TEST_F(CommonJson, MaskSecretsHidesAccessCodes) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"pin":"8462","kkm_ofd_id":1})", R"({"pin":"****","kkm_ofd_id":1})"},
      {R"({"operator": {"Access_Pin" : 1234}, "x":"pin"})",
       R"({"operator": {"Access_Pin" : "****"}, "x":"pin"})"},
      {R"({"\u0070in":"1"})", R"({"\u0070in":"****"})"},
      {R"({"name":"\"pin\":\"7\"","pin":"a\"b"})", R"({"name":"\"pin\":\"7\"","pin":"****"})"},
      {R"({"pin":"12)", R"({"pin":"****")"},  // cut short
      {R"({"pin":"1\)", R"({"pin":"****")"},  // cut short after an escape
      {R"({"a":"x\)", R"({"a":"x\)"},
      {"pin=1234", "pin=1234"},  // no JSON key
      {R"([{"pin":{"a":[1,"}"]}},2])", R"([{"pin":"****"},2])"},
      {R"({"ofd_id":7,"OFD_TOKEN":123456789,"local_name":"x"})",
       R"({"ofd_id":7,"OFD_TOKEN":"****","local_name":"x"})"},
      {R"({"Settings":{"db_password":"s3","peer_password":"k","ofd_test":{"proxy_password":"p"}}})",
       R"({"Settings":{"db_password":"****","peer_password":"****","ofd_test":{"proxy_password":"****"}}})"},
      {R"({"proxy":{"username":"u","password":"cA=="},"passwords_note":"kept"})",
       R"({"proxy":{"username":"u","password":"****"},"passwords_note":"kept"})"},
      {"{\n  \"a\\\"b\": 2,\n  \"pin\" :\r\n \"1\"\n}\n",  // written with indents
       "{\n  \"a\\\"b\": 2,\n  \"pin\" :\r\n \"****\"\n}\n"},
      // The words in any letter case.
      {R"({"Db_PassWord":"s","Ofd_Token":"t","x":"PIN"})",
       R"({"Db_PassWord":"****","Ofd_Token":"****","x":"PIN"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

// ResultCodeName gives an empty name for 92 and a text carrying the number for 200.
// EOrdalisError's text is its given message or, without one, the code's name, which is empty for
// 200.
TEST_F(CommonJson, ResultCodeNames) {
  EXPECT_EQ(ResultCodeName(5), "invalid_access_code");
  EXPECT_EQ(ResultCodeName(73), "source_object_deserialization_error");
  EXPECT_EQ(ResultCodeName(92), "");
  EXPECT_EQ(ResultCodeName(200), "unknown_error: 200");
  EXPECT_EQ(EOrdalisError(200).Text(), "");
  EXPECT_EQ(EOrdalisError(78).Text(), "invalid_ofd_uid");
  EXPECT_EQ(EOrdalisError(78, "x").Text(), "x");
}

}  // namespace
}  // namespace ordalis
