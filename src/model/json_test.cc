/*
 * Tests the record JSON helpers: escaping and invalid UTF-8 replacement in EncodeJson, the
 * quote-free output of EscapeJsonString, which JSON values each ReadField overload accepts, that
 * the first mismatch is kept, and how DecodeRecord resets and reports errors, using CategoryMini
 * as the record type.
 */
#include "model/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/category.h"

namespace tarnwick::model {
namespace {

TEST(EncodeJsonTest, EscapesHtmlCharactersInKeysAndValues) {
  OrderedJson j = OrderedJson::object();
  // The key holds <, & and > too. Because the whole encoded text is rewritten, keys are escaped
  // just like values.
  j["z<&>"] = "<script>a && b</script>";
  // ordered_json keeps insertion order, so "z<&>" stays first in the output although it sorts
  // after "a".
  j["a"] = 1;
  j["q"] = "quote \" back \\ nl \n";
  EXPECT_EQ(EncodeJson(j),
            R"({"z\u003c\u0026\u003e":"\u003cscript\u003ea \u0026\u0026 b\u003c/script\u003e",)"
            R"("a":1,"q":"quote \" back \\ nl \n"})");
}

TEST(EncodeJsonTest, InvalidUtf8BecomesReplacementCharacter) {
  OrderedJson j = OrderedJson::object();
  // The literal is split so that "b" is not read as part of the \xff hex escape.
  j["s"] = std::string("a\xff" "b");
  EXPECT_EQ(EncodeJson(j), "{\"s\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(EncodeJsonTest, EscapeJsonStringHasNoQuotes) {
  EXPECT_EQ(EscapeJsonString("a\"<b>\n&"), R"(a\"\u003cb\u003e\n\u0026)");
  // Empty input gives empty output, not a pair of quotes.
  EXPECT_EQ(EscapeJsonString(""), "");
}

// One JSON value read by the reader of each member type.
struct FieldCase {
  const char* json;      // the value of "v"
  // The letters appear in the order in which the test builds its accepted string: u, i, b, s.
  const char* accepted;  // readers that take it: u(int64), i(nt64), b(ool), s(tring)
  uint64_t want_u;
  int64_t want_i;
  bool want_b;
  const char* want_s;
};

TEST(ReadFieldTest, TypesAndMismatches) {
  // For example, "-3" is taken only by the int64 reader, and u stays 0. "1.0" and "1e3" parse as
  // floats, so no integer reader takes them. "18446744073709551616" is one past the uint64 maximum
  // and is rejected by every reader. "null" counts as absent, so every reader reports OK.
  const FieldCase cases[] = {
      {"7", "ui", 7, 7, false, ""},
      {"18446744073709551615", "u", 18446744073709551615u, 0, false, ""},
      {"9223372036854775807", "ui", 9223372036854775807u, 9223372036854775807, false, ""},
      {"-3", "i", 0, -3, false, ""},
      {"1.5", "", 0, 0, false, ""},
      {"1e3", "", 0, 0, false, ""},
      {"1.0", "", 0, 0, false, ""},
      {"18446744073709551616", "", 0, 0, false, ""},
      {"true", "b", 0, 0, true, ""},
      {"\"12\"", "s", 0, 0, false, "12"},
      {"null", "uibs", 0, 0, false, ""},
      {"[]", "", 0, 0, false, ""},
      {"{}", "", 0, 0, false, ""},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.json);
    nlohmann::json obj = nlohmann::json::parse(std::string("{\"v\":") + c.json + "}");
    uint64_t u = 0;
    int64_t i = 0;
    bool b = false;
    std::string s;
    // Each reader gets its own Status so that each one's acceptance is judged alone. A shared
    // Status would keep only the first mismatch.
    Status su, si, sb, ss;
    ReadField(obj, "v", &u, &su);
    ReadField(obj, "v", &i, &si);
    ReadField(obj, "v", &b, &sb);
    ReadField(obj, "v", &s, &ss);
    EXPECT_EQ(u, c.want_u);
    EXPECT_EQ(i, c.want_i);
    EXPECT_EQ(b, c.want_b);
    EXPECT_EQ(s, c.want_s);
    std::string accepted;
    if (su.ok()) accepted += 'u';
    if (si.ok()) accepted += 'i';
    if (sb.ok()) accepted += 'b';
    if (ss.ok()) accepted += 's';
    EXPECT_EQ(accepted, c.accepted);
  }
}

TEST(ReadFieldTest, FirstMismatchIsKeptAndNamesTheField) {
  nlohmann::json obj = nlohmann::json::parse(R"({"a":"x","b":true})");
  uint64_t a = 9;
  int64_t b = 9;
  Status error;
  ReadField(obj, "a", &a, &error);
  // "b" holds a boolean, which the int64 reader also rejects. The Status already holds the error
  // for "a", so the message still names a.
  ReadField(obj, "b", &b, &error);
  EXPECT_EQ(a, 9u);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(error.message(), "json: cannot unmarshal string into field a of type uint64");
}

TEST(DecodeRecordTest, CategoryMiniFromStoredCategory) {
  CategoryMini c;
  ASSERT_TRUE(DecodeRecord(R"({"id":3,"name":"Go \u0026 C","articles":12,"about":"x","hidden":true})",
                           &c).ok());
  EXPECT_EQ(c, (CategoryMini{3, "Go & C", true}));
  // Re-encoding escapes & again and writes only the three CategoryMini keys.
  EXPECT_EQ(EncodeRecord(c), R"({"id":3,"name":"Go \u0026 C","hidden":true})");
}

TEST(DecodeRecordTest, ResetsAndReportsBadInput) {
  CategoryMini c{5, "old", true};
  // The record is reset before parsing, so a failed parse leaves zero rather than "old".
  Status st = DecodeRecord("not json", &c);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(c, CategoryMini{});

  c = {5, "old", true};
  EXPECT_EQ(DecodeRecord("[1,2]", &c).message(), "json: cannot unmarshal array into record");
  EXPECT_EQ(c, CategoryMini{});

  c = {5, "old", true};
  EXPECT_TRUE(DecodeRecord("null", &c).ok());
  EXPECT_EQ(c, CategoryMini{});

  // A member of the wrong type stays zero; the others are read.
  st = DecodeRecord(R"({"id":"7","name":"n","hidden":1})", &c);
  EXPECT_EQ(st.message(), "json: cannot unmarshal string into field id of type uint64");
  EXPECT_EQ(c, (CategoryMini{0, "n", false}));
}

}  // namespace
}  // namespace tarnwick::model
