/*
 * Tests the configuration reader: how ParseYaml resolves scalars, keys and oversized input, how
 * Engine::Load treats file types, unreadable files and broken YAML, how dotted Get and the four
 * conversions behave, and how GetStruct and setField fill records through their field tables. Most
 * tests build an Engine with EngineOf, which writes the YAML into a fresh temporary directory and
 * loads it, so each case reads its own file. The Inner and Record structs declare ConfigFields
 * tables, which is what lets RecordRef reach their members by name.
 */
#include "config/engine.h"
#include "util/testing/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace tarnwick::config {
namespace {

namespace fs = std::filesystem;

// Every temporary directory of these tests gets the same name prefix. Write returns the path of
// the file it wrote, and that path is handed straight to Load.
class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("tarnwick_cfg_") {}
};

// Load merges the file into the engine's own map, so the returned engine no longer needs the file.
// On a load error the map stays empty, and the caller's later expectations fail as well.
Engine EngineOf(const std::string& yaml) {
  TempDir dir;
  Engine engine;
  Status st = engine.Load(dir.Write("config.yaml", yaml));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(st.ok()) << st.message();
  return engine;
}

// Small records to exercise the field tables.
struct Inner {
  std::string Name;
  int64_t Count = 0;
  static const FieldTable<Inner>& ConfigFields() {
    // A function-local static, so the table is built on the first call and shared by every later
    // lookup. Both fields keep the default settable = true.
    static const FieldTable<Inner> kTable({
        {"Name", &Inner::Name},
        {"Count", &Inner::Count},
    });
    return kTable;
  }
};

// One field of each settable type, plus Fixed, which is marked not settable, and Sub, a nested
// record reached through NestedRecord as a RecordRef onto r.Sub.
struct Record {
  int64_t Port = 0;
  bool On = false;
  std::string Host;
  double Ratio = 0;
  std::string Fixed;
  Inner Sub;
  static const FieldTable<Record>& ConfigFields() {
    static const FieldTable<Record> kTable({
        {"Port", &Record::Port},
        {"On", &Record::On},
        {"Host", &Record::Host},
        {"Ratio", &Record::Ratio},
        {"Fixed", &Record::Fixed, false},
        {"Sub", NestedRecord(&Record::Sub)},
    });
    return kTable;
  }
};

// ---- Scalar resolution -----------------------------------------------

struct ScalarCase {
  // The text placed after "v: " on a single line, so an empty string yields a key with no value.
  const char* yaml;
  Value::Kind kind;
  const char* as_string;  // GetString of the value
};

TEST(ParseYamlTest, PlainScalarsFollowCoreSchemaAndQuotedAreStrings) {
  // Worked cases: "+7" is an int printed as "7"; "3.0" is a float printed as "3";
  // 99999999999999999999 does not fit in int64 and becomes a float; "yes" and "tRUE" stay strings
  // because only true/True/TRUE count; quoted and !!str scalars are strings even when they look
  // like numbers; "0x" and "1_000" are strings; an empty value is null; lists and maps print as
  // "".
  const ScalarCase cases[] = {
      {"8080", Value::Kind::kInt, "8080"},
      {"-12", Value::Kind::kInt, "-12"},
      {"+7", Value::Kind::kInt, "7"},
      {"0x1F", Value::Kind::kInt, "31"},
      {"0o17", Value::Kind::kInt, "15"},
      {"1.5", Value::Kind::kFloat, "1.5"},
      {"3.0", Value::Kind::kFloat, "3"},
      {"1e3", Value::Kind::kFloat, "1000"},
      {".5", Value::Kind::kFloat, "0.5"},
      {"1e21", Value::Kind::kFloat, "1e+21"},
      {".inf", Value::Kind::kFloat, "+Inf"},
      {"-.Inf", Value::Kind::kFloat, "-Inf"},
      {".nan", Value::Kind::kFloat, "NaN"},
      {"99999999999999999999", Value::Kind::kFloat, "100000000000000000000"},
      {"true", Value::Kind::kBool, "true"},
      {"True", Value::Kind::kBool, "true"},
      {"TRUE", Value::Kind::kBool, "true"},
      {"false", Value::Kind::kBool, "false"},
      {"FALSE", Value::Kind::kBool, "false"},
      {"yes", Value::Kind::kString, "yes"},
      {"tRUE", Value::Kind::kString, "tRUE"},
      {"~", Value::Kind::kNull, ""},
      {"null", Value::Kind::kNull, ""},
      {"", Value::Kind::kNull, ""},
      {"\"8080\"", Value::Kind::kString, "8080"},
      {"'true'", Value::Kind::kString, "true"},
      {"\"null\"", Value::Kind::kString, "null"},
      {"!!str 12", Value::Kind::kString, "12"},
      {"!!float 2", Value::Kind::kFloat, "2"},
      {"0x", Value::Kind::kString, "0x"},
      {"1_000", Value::Kind::kString, "1_000"},
      {"example.com", Value::Kind::kString, "example.com"},
      {"[1, 2]", Value::Kind::kList, ""},
      {"{a: 1}", Value::Kind::kMap, ""},
  };
  for (const auto& c : cases) {
    Engine engine = EngineOf(std::string("v: ") + c.yaml + "\n");
    std::optional<Value> v = engine.Get("v");
    ASSERT_TRUE(v.has_value()) << c.yaml;
    EXPECT_EQ(v->kind(), c.kind) << c.yaml;
    EXPECT_EQ(engine.GetString("v"), c.as_string) << c.yaml;
  }
}

TEST(ParseYamlTest, BlockScalarIsString) {
  // A literal block keeps its trailing newline, and it is a string even though its content reads
  // as an integer.
  Engine engine = EngineOf("v: |\n  12\n");
  ASSERT_TRUE(engine.Get("v")->is_string());
  EXPECT_EQ(engine.GetString("v"), "12\n");
}

TEST(ParseYamlTest, BadInputGivesErrors) {
  // An unclosed flow sequence, then an explicit !!int tag on text that is not a number; both are
  // errors.
  EXPECT_FALSE(ParseYaml("a: [1, 2").ok());
  EXPECT_FALSE(ParseYaml("v: !!int abc").ok());
  // Nesting beyond the depth bound, and a self-referencing alias.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  Result<Value> d = ParseYaml(deep);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(ParseYaml("a: &x [*x]").ok());
  // Exponential alias expansion stays bounded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // The first element is written as "*a", each later one as ", *a".
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
  }
  Result<Value> l = ParseYaml(laughs);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.status().message(), "yaml too large");
}

TEST(ParseYamlTest, NonStringKeysAreDropped) {
  // The key 1 is an int and true is a bool, so both entries are dropped. The quoted "2" is a
  // string and is kept, which leaves two entries.
  Result<Value> v = ParseYaml("1: a\n\"2\": b\ntrue: c\nk: d\n");
  ASSERT_TRUE(v.ok());
  ASSERT_TRUE(v->is_map());
  EXPECT_EQ(v->map().size(), 2u);
  EXPECT_EQ(v->map().count("2"), 1u);
  EXPECT_EQ(v->map().count("k"), 1u);
}

// ---- Load -----------------------------------------------------------------

TEST(EngineLoadTest, FileTypeByLastPiece) {
  // Only the last "."-separated piece counts, and it must be lowercase: "config.yml.bak" ends in
  // "bak", "config." ends in an empty piece, "yml" with no dot is judged whole, and ".yaml" ends
  // in "yaml".
  const std::pair<const char*, const char*> cases[] = {
      {"config.yml", "yaml"},   {"config.yaml", "yaml"},  {"a.b/config.yml", "yaml"},
      {"config.YAML", ""},      {"config.json", ""},      {"config.yml.bak", ""},
      {"yml", "yaml"},          {"config", ""},           {"config.", ""},
      {".yaml", "yaml"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(Engine::guessFileType(path), type) << path;
}

TEST(EngineLoadTest, RefusedTypesMissingFilesAndBrokenYaml) {
  TempDir dir;
  // Both files hold valid YAML, yet the map stays empty because the file type is refused before
  // reading.
  for (const char* name : {"config.YAML", "config.json"}) {
    std::string p = dir.Write(name, "Main:\n  HttpPort: 80\n");
    Engine engine;
    Status st = engine.Load(p);
    EXPECT_EQ(st.message(), "Can not load " + p + " config");
    EXPECT_TRUE(engine.data().empty());
  }
  {
    std::string p = dir.path() + "/missing.yml";
    Engine engine;
    EXPECT_EQ(engine.Load(p).message(), "open " + p + ": No such file or directory");
  }
  {
    // A directory named d.yml passes the file-type check. The expected error begins with "read",
    // not "open", and ends with the system's "Is a directory".
    fs::create_directory(dir.path() + "/d.yml");
    Engine engine;
    EXPECT_EQ(engine.Load(dir.path() + "/d.yml").message(),
              "read " + dir.path() + "/d.yml: Is a directory");
  }
  // Cases: an unclosed flow sequence, a root list, a root scalar, and a bad !!int tag. Each gives
  // the same "Can not parse" message and leaves the map empty.
  for (const char* text : {"Main: [1, 2", "- a\n- b\n", "just text\n", "a: !!int x\n"}) {
    // The same file name is rewritten on each pass, with a new engine each time.
    std::string p = dir.Write("bad.yml", text);
    Engine engine;
    EXPECT_EQ(engine.Load(p).message(), "Can not parse " + p + " config") << text;
    EXPECT_TRUE(engine.data().empty());
  }
}

TEST(EngineLoadTest, YmlLoadsAndEmptyFileGivesEmptyMap) {
  TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Load(dir.Write("config.yml", "Main:\n  HttpPort: 8080\n")).ok());
  EXPECT_EQ(engine.GetInt("Main.HttpPort"), 8080);
  Engine empty;
  // ParseYaml gives null for empty text, but Load accepts it and the map simply stays empty.
  ASSERT_TRUE(empty.Load(dir.Write("empty.yml", "")).ok());
  EXPECT_TRUE(empty.data().empty());
}

TEST(EngineLoadTest, LoadConfigDropsTheError) {
  Engine engine = LoadConfig("/nonexistent/config.yaml");
  EXPECT_TRUE(engine.data().empty());
  EXPECT_FALSE(engine.Get("Main").has_value());
}

// ---- Get and conversions ------------------------------------------------

TEST(EngineGetTest, DottedNames) {
  // a.s.c fails because s holds a string, not a map. The empty name matches no key.
  Engine engine = EngineOf("a:\n  b:\n    c: 1\n  s: x\nt: y\n");
  EXPECT_EQ(engine.GetInt("a.b.c"), 1);
  EXPECT_TRUE(engine.Get("a.b")->is_map());
  EXPECT_FALSE(engine.Get("a.x").has_value());
  EXPECT_FALSE(engine.Get("a.s.c").has_value());  // inner piece not a map
  EXPECT_FALSE(engine.Get("A").has_value());      // case-sensitive
  EXPECT_FALSE(engine.Get("").has_value());
}

TEST(EngineGetTest, ConversionTable) {
  Engine engine = EngineOf(R"(
int: 42
neg: -7
real: 2.9
negreal: -2.9
big: 1e300
nan: .nan
yes: true
no: false
s_int: "123"
s_plus: "+5"
s_big: "99999999999999999999"
s_small: "-99999999999999999999"
s_real: "2.5"
s_huge: "1e999"
s_t: "t"
s_True: "True"
s_yes: "yes"
s_word: "abc"
s_space: " 1"
zero: 0
list: [1]
nul: ~
)");
  struct Case {
    const char* name;
    const char* str;
    int64_t i;
    bool b;
    double f;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // Worked rows: 2.9 and -2.9 truncate toward zero to 2 and -2; 1e300 saturates to the int64
  // maximum; the 20-digit strings clamp to max and min but parse as reals 1e20 and -1e20; "2.5" is
  // not a decimal integer, so GetInt gives 0 while GetFloat64 gives 2.5; "1e999" overflows to
  // +inf; " 1" fails every parse because of its leading space; list, null and missing all give
  // zero values.
  const Case cases[] = {
      {"int", "42", 42, true, 42},
      {"neg", "-7", -7, true, -7},
      {"real", "2.9", 2, true, 2.9},
      {"negreal", "-2.9", -2, true, -2.9},
      {"big", "1e+300", max, true, 1e300},
      {"yes", "true", 1, true, 1},
      {"no", "false", 0, false, 0},
      {"s_int", "123", 123, false, 123},
      {"s_plus", "+5", 5, false, 5},
      {"s_big", "99999999999999999999", max, false, 1e20},
      {"s_small", "-99999999999999999999", min, false, -1e20},
      {"s_real", "2.5", 0, false, 2.5},
      {"s_huge", "1e999", 0, false, inf},
      {"s_t", "t", 0, true, 0},
      {"s_True", "True", 0, true, 0},
      {"s_yes", "yes", 0, false, 0},
      {"s_word", "abc", 0, false, 0},
      {"s_space", " 1", 0, false, 0},
      {"zero", "0", 0, false, 0},
      {"list", "", 0, false, 0},
      {"nul", "", 0, false, 0},
      {"missing", "", 0, false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine.GetString(c.name), c.str) << c.name;
    EXPECT_EQ(engine.GetInt(c.name), c.i) << c.name;
    EXPECT_EQ(engine.GetBool(c.name), c.b) << c.name;
    EXPECT_EQ(engine.GetFloat64(c.name), c.f) << c.name;
  }
  // NaN is checked apart from the table because NaN never compares equal. GetInt gives 0, and
  // GetBool gives true because NaN is not zero.
  EXPECT_EQ(engine.GetInt("nan"), 0);
  EXPECT_TRUE(engine.GetBool("nan"));
  EXPECT_TRUE(std::isnan(engine.GetFloat64("nan")));
}

// ---- GetStruct and setField ---------------------------------------------

TEST(EngineStructTest, TakesOnlyExactNamesOfTheFieldType) {
  // Port holds the string "8080", so it does not match the int64_t field. "port", "Unknown" and
  // "Extra" name no field, and "Fixed" is not settable. GetStruct drops all of these errors while
  // the other entries still apply.
  Engine engine = EngineOf(R"(
Sec:
  Port: "8080"
  port: 81
  On: True
  Host: example.com
  Ratio: 1
  Unknown: 3
  Fixed: set
  Sub:
    Name: n
    Count: 3
    Extra: 1
)");
  Record r;
  r.Port = 5;  // untouched by a value of the wrong type
  engine.GetStruct("Sec", r);
  EXPECT_EQ(r.Port, 5);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Host, "example.com");
  EXPECT_EQ(r.Ratio, 0);  // a whole number is not a real
  EXPECT_EQ(r.Fixed, "");
  EXPECT_EQ(r.Sub.Name, "n");
  EXPECT_EQ(r.Sub.Count, 3);

  // Values of the exact field types are taken: a whole number for Port, a real for Ratio.
  Engine plain = EngineOf("Sec:\n  Port: 8080\n  Ratio: 0.25\n");
  Record p;
  plain.GetStruct("Sec", p);
  EXPECT_EQ(p.Port, 8080);
  EXPECT_EQ(p.Ratio, 0.25);
}

TEST(EngineStructTest, SectionsThatAreNotMaps) {
  Engine engine = EngineOf("Host: h\nList: [1]\nNum: 3\n");
  Record r;
  // Host is a string section, so setField runs with "Host" as the field name. List and Num are
  // neither maps nor strings, and Missing has no value; all three leave the record unchanged.
  engine.GetStruct("Host", r);  // a string sets the field of the same name
  EXPECT_EQ(r.Host, "h");
  Record before;
  engine.GetStruct("List", before);
  engine.GetStruct("Num", before);
  engine.GetStruct("Missing", before);
  EXPECT_EQ(before.Port, 0);
  EXPECT_EQ(before.Host, "");
}

TEST(EngineStructTest, SetFieldErrors) {
  // One record is shared by every case, so anything a case sets stays set for the checks that
  // follow.
  Record r;
  struct Case {
    const char* field;
    Value value;
    std::string error;
  };
  // Field names are case-sensitive, null matches no field type, and Float(1) does not fill an
  // int64_t. For the nested map, "Bad" fails and its error is returned, but "Name" is still
  // applied.
  const Case cases[] = {
      {"Nope", Value::Int(1), "No such field: Nope in obj"},
      {"port", Value::Int(1), "No such field: port in obj"},
      {"Fixed", Value::String("x"), "Cannot set Fixed field value"},
      {"Port", Value::String("1"), std::string(kErrTypeMismatch)},
      {"Port", Value::Float(1), std::string(kErrTypeMismatch)},
      {"Port", Value(), std::string(kErrTypeMismatch)},
      {"On", Value::Int(1), std::string(kErrTypeMismatch)},
      {"Host", Value::Bool(true), std::string(kErrTypeMismatch)},
      {"Sub", Value::String("x"), std::string(kErrTypeMismatch)},
      {"Sub", Value::OfMap({{"Bad", Value::Int(1)}, {"Name", Value::String("ok")}}),
       "No such field: Bad in obj"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Engine::setField(RecordRef(r), c.field, c.value).message(), c.error) << c.field;
  }
  // Every case aimed at Port failed, so Port keeps its default.
  EXPECT_EQ(r.Port, 0);
  EXPECT_EQ(r.Sub.Name, "ok");  // other entries of a nested map still apply
  RecordRef ref(r);
  RecordRef copy(ref);  // a copy views the same record
  EXPECT_TRUE(Engine::setField(copy, "Port", Value::Int(9)).ok());
  EXPECT_EQ(r.Port, 9);
}

}  // namespace
}  // namespace tarnwick::config
