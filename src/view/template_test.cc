/*
 * Exercises TemplateSet end to end: most cases wrap a body in a one-file set that defines the
 * entry template, run it on fresh SampleData(), and compare the page, or the error text, with what
 * is expected. Table-driven suites cover language constructs and parse errors, each instance named
 * by its case. Separate tests cover nesting limits, runtime errors that keep the partial page, the
 * output size limit, replacement of templates across files, and building and sharing Values. Error
 * messages are matched by substring, so a message may gain context without breaking a case.
 */
#include "view/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnwick::view {
namespace {

using ::testing::HasSubstr;

// Parses `body` as the entry template of a one-file set.
Result<std::shared_ptr<const TemplateSet>> ParseBody(const std::string& body) {
  // The body goes between a define and its end. A case can close the entry early with {{end}} and
  // open further {{define}} blocks, and the {{end}} added here closes the last one, as
  // define_and_call does.
  return TemplateSet::Parse({{"page.html", "{{define \"tarnwick\"}}" + body + "{{end}}"}});
}

// Renders `body` with `data`; on any error returns "ERROR: <message>".
std::string Render(const std::string& body, const Value& data) {
  auto set = ParseBody(body);
  // Parse and execute failures both come back as "ERROR: " plus the message, so a case's want can
  // name either kind. On an execute failure the partial page is discarded.
  if (!set.ok()) return "ERROR: " + set.status().message();
  std::string out;
  Status st = (*set)->Execute(data, &out);
  if (!st.ok()) return "ERROR: " + st.message();
  return out;
}

// Built anew on each call so no case can see another's changes. It holds every kind Value offers:
// null through nullptr and through missing keys, bool, int, uint at its maximum, double, string
// and empty string, Html, and lists and maps, empty ones included.
Value SampleData() {
  return Value::Map({
      {"Title", "Hello"},
      {"Empty", ""},
      {"Zero", 0},
      {"Big", uint64_t{18446744073709551615u}},
      {"Neg", -3},
      {"Pi", 3.5},
      {"True", true},
      {"False", false},
      {"Nil", nullptr},
      {"Items", Value::List({"a", "b", "c"})},
      {"NoItems", Value::List()},
      {"User", Value::Map({{"Id", 7}, {"Name", "ann"}, {"Flag", 99}})},
      {"Guest", Value::Map({{"Id", 0}, {"Name", ""}})},
      {"Rows", Value::List({Value::Map({{"Id", 1}, {"Title", "one"}}),
                            Value::Map({{"Id", 2}, {"Title", "two"}})})},
      {"Counts", Value::Map({{"x", 1}, {"y", 2}})},
      {"Page", Value::Map({{"HasPrev", true}, {"HasNext", false}, {"FirstKey", 30},
                           {"LastKey", 21}})},
      {"Time", uint64_t{1500000000}},
      {"TimeText", "1500000000"},
      {"Html", Html{"<b>bold</b>"}},
      // Records of one list built with their fields in different orders,
      // some without a field.
      {"Mixed", Value::List({Value::Map({{"A", 1}, {"B", 2}}),
                             Value::Map({{"B", 3}, {"A", 4}}),
                             Value::Map({{"B", 5}}),
                             Value::Map({{"C", 0}, {"AA", 9}, {"B", 6}, {"A", "x"}})})},
  });
}

// name becomes the gtest parameter name through the lambda at instantiation, so it must be unique
// and use only letters, digits and underscores.
struct Case {
  const char* name;
  const char* body;
  const char* want;
};

class ConstructTest : public ::testing::TestWithParam<Case> {};

// Each case renders against its own SampleData(), and the body is printed on failure to identify
// the case.
TEST_P(ConstructTest, Renders) {
  const Case& c = GetParam();
  EXPECT_EQ(Render(c.body, SampleData()), c.want) << c.body;
}

// A quote printed as text comes out as &#34;, and a list prints as JSON text that is then escaped.
// In and_short_circuit, index .Items 99 would fail as out of range, so getting false shows the
// second argument is never evaluated. The date offset is in hours: with 0 the time prints 02:40,
// with 8 it prints 10:40, and with -5 it prints 21:40 on the day before. For -86401, one day back
// (-86400) gives 1969-12-31 00:00:00 and one more second gives 1969-12-30 23:59:59.
// range_fields_move shows fields are found by name whatever order a record was built in.
const Case kConstructCases[] = {
    // Fields and literals.
    {"text", "plain text", "plain text"},
    {"field", "{{.Title}}", "Hello"},
    {"nested_field", "{{.User.Name}}", "ann"},
    {"missing_key_is_empty", "[{{.Nope}}]", "[]"},
    {"field_of_null_is_empty", "[{{.Nil.Name}}]", "[]"},
    {"missing_nested_is_empty", "[{{.Nope.Deeper.Still}}]", "[]"},
    {"uint64_max", "{{.Big}}", "18446744073709551615"},
    {"negative", "{{.Neg}}", "-3"},
    {"double", "{{.Pi}}", "3.5"},
    {"bools", "{{.True}} {{.False}}", "true false"},
    {"literals", "{{\"s\"}} {{42}} {{-1}} {{1.25}} {{true}} [{{nil}}]", "s 42 -1 1.25 true []"},
    {"raw_string", "{{`a\"b`}}", "a&#34;b"},
    {"list_as_json_text", "{{.Items}}", "[&#34;a&#34;,&#34;b&#34;,&#34;c&#34;]"},
    {"dot_in_root", "{{with .User}}{{.Name}}{{end}}", "ann"},
    {"paren_field", "{{(index .Rows 1).Title}}", "two"},
    // if / else if / else.
    {"if_true", "{{if .True}}yes{{end}}", "yes"},
    {"if_false", "{{if .False}}yes{{end}}", ""},
    {"if_else", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
    {"else_if", "{{if .False}}1{{else if .Zero}}2{{else if .Title}}3{{else}}4{{end}}", "3"},
    {"else_if_last", "{{if .False}}1{{else if .Zero}}2{{else}}4{{end}}", "4"},
    {"empty_list_false", "{{if .NoItems}}y{{else}}n{{end}}", "n"},
    {"empty_map_false", "{{if .Nope}}y{{else}}n{{end}}", "n"},
    {"user_logged_in", "{{if .User.Id}}in{{end}}{{if .Guest.Id}}guest{{end}}", "in"},
    // Comparisons and logic.
    {"eq_numbers_mixed", "{{eq .User.Flag 99}} {{eq .Big 1}} {{eq .Zero 0}}", "true false true"},
    {"eq_strings", "{{eq .Title \"Hello\"}} {{ne .Title \"x\"}}", "true true"},
    {"eq_html_and_string", "{{eq .Html \"<b>bold</b>\"}}", "true"},
    {"eq_kinds_differ", "{{eq .Title 1}} {{eq .Nil .Nope}}", "false true"},
    {"ordering", "{{lt 1 2}} {{le 2 2}} {{gt .Neg 0}} {{ge .Big .Neg}}", "true true false true"},
    {"ordering_strings", "{{lt \"a\" \"b\"}} {{gt \"a\" \"b\"}}", "true false"},
    {"ordering_double", "{{lt .Pi 4}} {{gt .Pi 3}}", "true true"},
    {"and_or_not", "{{and .True .Title}} {{or .Empty \"dflt\"}} {{not .Zero}}", "Hello dflt true"},
    {"and_short_circuit", "{{and .False (index .Items 99)}}", "false"},
    {"or_short_circuit", "{{or .True (index .Items 99)}}", "true"},
    {"if_with_cmp", "{{if and (ge .User.Flag 99) (ne .User.Name \"\")}}admin{{end}}", "admin"},
    // range.
    {"range_list", "{{range .Items}}[{{.}}]{{end}}", "[a][b][c]"},
    {"range_index", "{{range $i, $e := .Items}}{{$i}}={{$e}};{{end}}", "0=a;1=b;2=c;"},
    {"range_var", "{{range $e := .Rows}}{{$e.Id}}{{end}}", "12"},
    {"range_else", "{{range .NoItems}}x{{else}}none{{end}}", "none"},
    {"range_null_else", "{{range .Nope}}x{{else}}none{{end}}", "none"},
    {"range_map", "{{range $k, $v := .Counts}}{{$k}}{{$v}} {{end}}", "x1 y2 "},
    {"range_root_var", "{{range .Rows}}{{$.Title}}{{.Id}} {{end}}", "Hello1 Hello2 "},
    {"range_nested", "{{range .Rows}}{{$r := .}}{{range $.Items}}{{$r.Id}}{{.}}{{end}};{{end}}",
     "1a1b1c;2a2b2c;"},
    {"range_fields_move", "{{range .Mixed}}{{.A}}/{{.B}};{{end}}", "1/2;4/3;/5;x/6;"},
    {"range_fields_move_in_call",
     "{{range .Mixed}}{{template \"ab\" .}}{{end}}{{end}}{{define \"ab\"}}{{.B}}{{.A}},",
     "21,34,5,6x,"},
    // with.
    {"with", "{{with .User}}{{.Name}}{{else}}nobody{{end}}", "ann"},
    {"with_else", "{{with .Guest.Name}}{{.}}{{else}}nobody{{end}}", "nobody"},
    {"with_var", "{{with $u := .User}}{{$u.Id}}{{end}}", "7"},
    // Variables.
    {"declare", "{{$t := .Title}}{{$t}}{{$t}}", "HelloHello"},
    {"declare_computed", "{{$n := add 1 2}}{{$m := $n}}{{$k := 5}}{{$m}}{{$k}}", "35"},
    // Computed values live as long as the names bound to them.
    {"with_computed", "{{with $v := add 1 2}}{{$w := eq $v 3}}{{len \"ab\"}}{{$v}}{{$w}}{{end}}",
     "23true"},
    {"declare_computed_in_range",
     "{{range $i, $e := .Items}}{{$n := add $i 10}}{{$n}}{{$e}},{{end}}", "10a,11b,12c,"},
    {"call_with_computed", "{{template \"t\" (add 1 2)}}{{end}}{{define \"t\"}}{{.}}{{$}}", "33"},
    {"range_over_computed", "{{range (index .Rows 1)}}{{.}};{{end}}", "2;two;"},
    {"scope_ends_with_if", "{{if .True}}{{$x := 1}}{{$x}}{{end}}{{$x := 2}}{{$x}}", "12"},
    // Functions.
    {"len", "{{len .Items}} {{len .Title}} {{len .Counts}} {{len .Nope}}", "3 5 2 0"},
    {"index", "{{index .Items 1}} {{index .Counts \"y\"}} [{{index .Counts \"q\"}}]", "b 2 []"},
    {"index_nested", "{{index .Rows 0 \"Title\"}}", "one"},
    {"add_sub", "{{add .User.Id 3}} {{sub 1 .User.Id}} {{add 1.5 1}}", "10 -6 2.5"},
    {"urlquery", "{{urlquery \"a b&c/é\"}}", "a%20b%26c%2F%C3%A9"},
    {"pipe", "{{.Items | len}} {{.Title | eq \"Hello\"}}", "3 true"},
    {"date_minutes", "{{date .Time \"%Y-%m-%d %H:%M\" 0}}", "2017-07-14 02:40"},
    {"date_zone", "{{date .Time \"%Y-%m-%d %H:%M\" 8}}", "2017-07-14 10:40"},
    {"date_negative_zone", "{{date .Time \"%Y-%m-%d %H:%M\" -5}}", "2017-07-13 21:40"},
    {"date_rfc3339", "{{date .Time \"%Y-%m-%dT%H:%M:%S%z\" 8}}", "2017-07-14T10:40:00+08:00"},
    {"date_utc", "{{date .Time \"%Y-%m-%dT%H:%M:%S%z\" 0}}", "2017-07-14T02:40:00Z"},
    {"date_text", "{{date .TimeText \"%Y-%m-%d\"}}", "2017-07-14"},
    {"date_bad_text", "[{{date .Title \"%Y\"}}]", "[]"},
    {"date_epoch", "{{date 0 \"%Y-%m-%d %H:%M:%S\" 8}}", "1970-01-01 08:00:00"},
    {"date_before_epoch", "{{date -86401 \"%Y-%m-%d %H:%M:%S\"}}", "1969-12-30 23:59:59"},
    {"date_leap_day", "{{date 951782400 \"%Y-%m-%d\"}}", "2000-02-29"},
    {"date_percent", "{{date 0 \"100%% %Q\"}}", "100% %Q"},
    {"date_five_digit_year", "{{date 253402300800 \"%Y-%m-%d\"}}", "10000-01-01"},
    {"date_year_before_one", "{{date -62167219201 \"%Y-%m-%d %H:%M:%S\"}}", "-0001-12-31 23:59:59"},
    {"date_in_url", "<a href=\"/d/{{date .Time \"%Y %m\"}}\">", "<a href=\"/d/2017%2007\">"},
    // Templates.
    {"define_and_call",
     "{{template \"row\" .User}}{{end}}{{define \"row\"}}<i>{{.Name}}</i>", "<i>ann</i>"},
    {"call_without_arg", "{{template \"t\"}}{{end}}{{define \"t\"}}{{.Title}}", "Hello"},
    {"call_root_is_arg", "{{template \"t\" .User}}{{end}}{{define \"t\"}}{{$.Name}}", "ann"},
    {"recursion",
     "{{template \"count\" .Items}}{{end}}"
     "{{define \"count\"}}{{if .}}{{len .}}{{end}}",
     "3"},
    {"block_default", "[{{block \"side\" .}}default {{.Title}}{{end}}]", "[default Hello]"},
    // Whitespace control and comments.
    {"trim", "a  {{- .Title -}}  b", "aHellob"},
    {"trim_newlines", "<ul>\n  {{- range .Items}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
     "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
    {"template_comment", "a{{/* a comment {{ with braces }} */}}b", "ab"},
    {"template_comment_trim", "a {{- /* c */ -}} b", "ab"},
    {"html_comment_dropped", "a<!-- secret {{.Title}} -->b", "ab"},
    {"string_with_braces", "{{\"}}\"}}", "}}"},
};

// Instances are named All/ConstructTest.Renders/<name>, so a failure points straight at its case.
INSTANTIATE_TEST_SUITE_P(All, ConstructTest, ::testing::ValuesIn(kConstructCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Errors at parse time carry the file and line.
struct ErrorCase {
  const char* name;
  const char* text;  // the whole file
  const char* want;  // a part of the message
};

class ParseErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// Each text is a whole file, so a case controls which line a message reports.
TEST_P(ParseErrorTest, Fails) {
  const ErrorCase& c = GetParam();
  auto set = TemplateSet::Parse({{"page.html", c.text}});
  ASSERT_FALSE(set.ok()) << c.text;
  EXPECT_THAT(set.status().message(), HasSubstr(c.want)) << c.text;
}

const ErrorCase kParseErrors[] = {
    {"no_entry", "{{define \"other\"}}x{{end}}", "no template named \"tarnwick\""},
    {"unclosed_action", "{{define \"tarnwick\"}}\n\n{{.Title", "page.html:3: unclosed action"},
    {"unclosed_if", "{{define \"tarnwick\"}}\n{{if .A}}x{{end}}", "page.html:1: template \"tarnwick\" is never closed"},
    {"unclosed_if_inner", "{{define \"tarnwick\"}}{{end}}{{define \"x\"}}\n{{if .A}}", "page.html:2: {{if}} is never closed"},
    {"stray_end", "{{define \"tarnwick\"}}{{end}}\n{{end}}", "page.html:2: unexpected {{end}}"},
    {"stray_else", "{{define \"tarnwick\"}}{{end}}{{else}}", "unexpected {{else}}"},
    {"double_else", "{{define \"tarnwick\"}}{{if .A}}{{else}}{{else}}{{end}}{{end}}", "a second {{else}}"},
    {"unknown_function", "{{define \"tarnwick\"}}{{frob .A}}{{end}}", "unknown function or keyword \"frob\""},
    {"arity", "{{define \"tarnwick\"}}\n{{eq .A}}{{end}}", "page.html:2: eq takes 2 arguments, got 1"},
    {"undefined_variable", "{{define \"tarnwick\"}}{{$x}}{{end}}", "undefined variable $x"},
    {"variable_out_of_scope", "{{define \"tarnwick\"}}{{if .A}}{{$x := 1}}{{end}}{{$x}}{{end}}", "undefined variable $x"},
    {"variable_not_in_callee", "{{define \"tarnwick\"}}{{$x := 1}}{{end}}{{define \"b\"}}{{$x}}{{end}}", "undefined variable $x"},
    {"missing_template", "{{define \"tarnwick\"}}\n\n{{template \"nope\" .}}{{end}}", "page.html:3: no template named \"nope\""},
    {"duplicate_define", "{{define \"tarnwick\"}}{{end}}{{define \"tarnwick\"}}{{end}}", "defined twice"},
    {"nested_define", "{{define \"tarnwick\"}}{{if .A}}{{define \"x\"}}{{end}}{{end}}{{end}}", "must stand at the top"},
    {"bad_char", "{{define \"tarnwick\"}}{{.A # 1}}{{end}}", "unexpected character '#'"},
    {"unterminated_string", "{{define \"tarnwick\"}}{{\"abc}}{{end}}", "unterminated string"},
    {"trailing_tokens", "{{define \"tarnwick\"}}{{.A .B}}{{end}}", "unexpected"},
    {"empty_action", "{{define \"tarnwick\"}}{{ }}{{end}}", "empty action"},
    {"unclosed_comment", "{{define \"tarnwick\"}}{{/* x }}{{end}}", "unclosed comment"},
    {"function_as_value", "{{define \"tarnwick\"}}{{eq len 1}}{{end}}", "needs parentheses"},
    {"missing_paren", "{{define \"tarnwick\"}}{{(eq 1 1}}{{end}}", "missing \")\""},
    {"ends_in_tag", "{{define \"tarnwick\"}}<a href=\"x{{end}}", "ends inside"},
};

INSTANTIATE_TEST_SUITE_P(All, ParseErrorTest, ::testing::ValuesIn(kParseErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// Parse must refuse 500 nested parentheses around one literal with a nesting error, so expression
// depth is limited somewhere below 500.
TEST(ParseErrorTest, DeepParenthesesAreRefused) {
  std::string body = "{{" + std::string(500, '(') + "1" + std::string(500, ')') + "}}";
  auto set = ParseBody(body);
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.status().message(), HasSubstr("nested too deeply"));
}

// The same holds for block nesting: 500 nested ifs must fail at parse time with a nesting error.
TEST(ParseErrorTest, DeepBlocksAreRefused) {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "{{if .A}}";
  for (int i = 0; i < 500; ++i) body += "{{end}}";
  auto set = ParseBody(body);
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.status().message(), HasSubstr("nested too deeply"));
}

// Errors while running carry the file and line; the page up to there stays.
TEST(ExecuteErrorTest, ReportsFileLineAndKeepsPartialPage) {
  // 9223372036854775807 is the largest int64_t, so the add case overflows and must report it
  // instead of printing a result. The same value as a date is out of range.
  struct {
    const char* body;
    const char* want;
  } cases[] = {
      {"ok\n{{.Title.Name}}", "page.html:2: cannot read field Name of a string value"},
      {"ok\n{{range .Title}}{{end}}", "page.html:2: range over a string value"},
      {"ok\n{{index .Items 5}}", "page.html:2: index 5 out of range (length 3)"},
      {"ok\n{{lt .Title 1}}", "page.html:2: cannot order a string value and an integer value"},
      {"ok\n{{add .Title 1}}", "page.html:2: add: expected numbers"},
      {"ok\n{{add 9223372036854775807 1}}", "page.html:2: add: result out of range"},
      {"ok\n{{len 5}}", "page.html:2: len of an integer value"},
      {"ok\n{{date 0 \"%Y\" 99}}", "page.html:2: date: zone offset out of range"},
      {"ok\n{{date 9223372036854775807 \"%Y\" 1}}", "page.html:2: date: time out of range"},
  };
  for (const auto& c : cases) {
    auto set = ParseBody(c.body);
    ASSERT_TRUE(set.ok()) << set.status().message();
    std::string out;
    Status st = (*set)->Execute(SampleData(), &out);
    EXPECT_THAT(st.message(), HasSubstr(c.want)) << c.body;
    EXPECT_EQ(out, "ok\n") << c.body;
  }
}

// loop calls itself with no exit, so only the call depth limit ends the run. The test checks the
// error, not how many x were written.
TEST(ExecuteErrorTest, EndlessRecursionStops) {
  auto set = TemplateSet::Parse(
      {{"page.html", "{{define \"tarnwick\"}}{{template \"loop\" .}}{{end}}"
                     "{{define \"loop\"}}x{{template \"loop\" .}}{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  Status st = (*set)->Execute(Value(), &out);
  EXPECT_THAT(st.message(), HasSubstr("nested too deeply"));
}

// Each call opens five if blocks before recursing, so blocks nest five deeper per call level. The
// run must stop with a nesting error whichever limit is reached first.
TEST(ExecuteErrorTest, DeepBlocksInRecursionStop) {
  auto set = TemplateSet::Parse(
      {{"page.html", "{{define \"tarnwick\"}}{{template \"loop\" .}}{{end}}"
                     "{{define \"loop\"}}{{if 1}}{{if 1}}{{if 1}}{{if 1}}{{if 1}}"
                     "{{template \"loop\" .}}{{end}}{{end}}{{end}}{{end}}{{end}}{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  Status st = (*set)->Execute(Value(), &out);
  EXPECT_THAT(st.message(), HasSubstr("nested too deeply"));
}

// 65536 rows times 65536 inner rows times a 1024-byte string is 2^42 bytes. kMaxOutputBytes is
// 2^25, reached after 2^15 writes, so the limit must stop the run long before the loops end.
TEST(ExecuteErrorTest, HugeOutputStops) {
  Value data = Value::Map({{"S", std::string(1024, 'x')}});
  // data["L"] creates the key and list() turns it into a list. resize fills it with null entries,
  // which is enough because the bodies never read the element.
  data["L"].list().resize(1 << 16);
  auto set = ParseBody("{{range .L}}{{range $.L}}{{$.S}}{{end}}{{end}}");
  ASSERT_TRUE(set.ok());
  std::string out;
  Status st = (*set)->Execute(data, &out);
  EXPECT_THAT(st.message(), HasSubstr("page larger than"));
  // The check allows up to 2048 bytes past the limit, the size of two strings.
  EXPECT_LE(out.size(), kMaxOutputBytes + 2048);
}

// index.html, parsed second, defines content, which replaces the block body of the same name that
// layout.html declared inline.
TEST(SetTest, LaterFileReplacesTemplateOfEarlierFile) {
  auto set = TemplateSet::Parse({
      {"layout.html",
       "{{define \"tarnwick\"}}<main>{{block \"content\" .}}empty{{end}}</main>{{end}}"},
      {"index.html", "{{define \"content\"}}<h1>{{.Title}}</h1>{{end}}"},
  });
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute(Value::Map({{"Title", "T"}}), &out).ok());
  EXPECT_EQ(out, "<main><h1>T</h1></main>");
}

// With no later file, the block's own body is the content template.
TEST(SetTest, LayoutAloneUsesBlockDefaults) {
  auto set = TemplateSet::Parse({{"layout.html",
                                  "{{define \"tarnwick\"}}<main>{{block \"content\" .}}empty{{end}}"
                                  "</main>{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute(Value(), &out).ok());
  EXPECT_EQ(out, "<main>empty</main>");
}

TEST(SetTest, ErrorNamesTheFile) {
  auto set = TemplateSet::Parse({
      {"layout.html", "{{define \"tarnwick\"}}{{template \"content\" .}}{{end}}"},
      {"index.html", "{{define \"content\"}}\n{{if}}{{end}}"},
  });
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.status().message(), HasSubstr("index.html:2: {{if}} needs a condition"));
}

// Value::Shared lets one const site map appear inside a page. Writing through operator[] creates
// the missing Aobj map, and Push on a missing key yields a list, as the len and kind checks
// confirm.
TEST(ValueTest, BuildingAndSharing) {
  auto site = std::make_shared<const Value>(Value::Map({{"Name", "Forum"}, {"TimeZone", 8}}));
  Value page = Value::Map({{"SiteCf", Value::Shared(site)}, {"Title", "t"}});
  page["Title"] = "changed";
  page["Aobj"]["Id"] = 5;
  page["Items"].Push(1);
  page["Items"].Push("two");
  EXPECT_EQ(Render("{{.SiteCf.Name}} {{.SiteCf.TimeZone}} {{.Title}} {{.Aobj.Id}} {{len .Items}}",
                   page),
            "Forum 8 changed 5 2");
  // Wrapping a value that is already shared reads through to the same site map, so Find sees the
  // target's fields.
  Value shared_twice = Value::Shared(std::make_shared<const Value>(page["SiteCf"]));
  EXPECT_EQ(shared_twice.Find("Name")->as_string(), "Forum");
  EXPECT_EQ(page.Find("Items")->kind(), Value::Kind::kList);
  // Doubles are false only when equal to zero, and NaN compares unequal to zero, so it counts as
  // true.
  EXPECT_FALSE(Value(0.0).Truthy());
  EXPECT_TRUE(Value(std::nan("")).Truthy());
  // Narrower integer types map to kUint or kInt according to their signedness.
  EXPECT_EQ(Value(uint32_t{5}).kind(), Value::Kind::kUint);
  EXPECT_EQ(Value(int16_t{-5}).kind(), Value::Kind::kInt);
}

}  // namespace
}  // namespace tarnwick::view
