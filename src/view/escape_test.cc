// Contextual escaping: what a hostile value turns into at each place of a
// page, and which templates are refused because no value could be safe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "view/template.h"

namespace tarnwick::view {
namespace {

using ::testing::HasSubstr;

// Wraps `body` in a define of the template "tarnwick", binds `x` to the key X of a map and returns
// the output. A parse or execution failure comes back as "ERROR: " plus its message, so a case
// that should render but is refused fails EXPECT_EQ with the reason visible instead of aborting
// the test.
std::string Render(const std::string& body, const Value& x) {
  auto set = TemplateSet::Parse({{"page.html", "{{define \"tarnwick\"}}" + body + "{{end}}"}});
  if (!set.ok()) return "ERROR: " + set.status().message();
  std::string out;
  Status st = (*set)->Execute(Value::Map({{"X", x}}), &out);
  if (!st.ok()) return "ERROR: " + st.message();
  return out;
}

// One rendering case: `name` becomes the test's suffix, `body` is the template text around {{.X}},
// `x` is the value bound to X, and `want` is the whole expected output, compared byte for byte.
struct XssCase {
  const char* name;
  const char* body;
  Value x;
  const char* want;
};

class XssTest : public ::testing::TestWithParam<XssCase> {};

TEST_P(XssTest, Escapes) {
  const XssCase& c = GetParam();
  // The body is streamed with a failure so the template shows beside the two outputs.
  EXPECT_EQ(Render(c.body, c.x), c.want) << c.body;
}

// Values are hostile text placed where each escaper applies. A value written as a JavaScript
// expression gets a space on each side: -5 in "var x = {{.X}};" gives "var x =  -5 ;". An empty
// value in an unquoted attribute becomes kUnsafeReplacement so that " id=a" stays a separate
// attribute. URLs with a disallowed scheme become kUnsafeUrlReplacement even when hidden by case,
// leading spaces, tabs, newlines or control characters, while the same text after "?to=" is only
// percent-encoded.
const XssCase kXssCases[] = {
    // Element text.
    {"text_tags", "<p>{{.X}}</p>", "<script>alert(1)</script>",
     "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
    {"text_quotes_amp", "<p>{{.X}}</p>", "a&b\"c'd", "<p>a&amp;b&#34;c&#39;d</p>"},
    {"text_unclosed_tag", "<p>{{.X}}</p>", "<img src=x onerror=alert(1)",
     "<p>&lt;img src=x onerror=alert(1)</p>"},
    {"text_comment_open", "<p>{{.X}}</p>", "<!--", "<p>&lt;!--</p>"},
    {"text_nul", "<p>{{.X}}</p>", std::string("a\0b", 3), "<p>a&#xfffd;b</p>"},
    {"text_trusted_html", "<div>{{.X}}</div>", Html{"<b>ok</b>"}, "<div><b>ok</b></div>"},
    {"title_rcdata", "<title>{{.X}}</title>", "</title><script>x</script>",
     "<title>&lt;/title&gt;&lt;script&gt;x&lt;/script&gt;</title>"},
    {"textarea_html_as_text", "<textarea>{{.X}}</textarea>", Html{"</textarea><b>"},
     "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
    // Quoted attribute values.
    {"attr_double_breakout", "<p title=\"{{.X}}\">", "\" onmouseover=\"alert(1)",
     "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
    {"attr_single_breakout", "<p title='{{.X}}'>", "' onmouseover='alert(1)",
     "<p title='&#39; onmouseover=&#39;alert(1)'>"},
    {"attr_trusted_html_escaped", "<p title=\"{{.X}}\">", Html{"<b>\"</b>"},
     "<p title=\"&lt;b&gt;&#34;&lt;/b&gt;\">"},
    {"attr_backtick_quoted", "<p title=\"{{.X}}\">", "`x`", "<p title=\"`x`\">"},
    // Unquoted attribute values.
    {"unquoted_space", "<p title={{.X}}>", "x onclick=alert(1)",
     "<p title=x&#32;onclick&#61;alert(1)>"},
    {"unquoted_backtick", "<p title={{.X}}>", "`x` y", "<p title=&#96;x&#96;&#32;y>"},
    {"unquoted_gt", "<p title={{.X}}>", "a><script>", "<p title=a&#62;&#60;script&#62;>"},
    {"unquoted_empty", "<p title={{.X}} id=a>", "", "<p title=ZgotmplZ id=a>"},
    // Attribute names.
    {"attr_name_plain", "<input {{.X}}>", "checked", "<input checked>"},
    {"attr_name_event", "<input {{.X}}>", "onclick", "<input ZgotmplZ>"},
    {"attr_name_injection", "<input {{.X}}>", "x=1 onfocus=alert(1) autofocus",
     "<input ZgotmplZ>"},
    {"attr_name_url", "<a {{.X}}=\"javascript:alert(1)\">", "href",
     "<a ZgotmplZ=\"javascript:alert(1)\">"},
    {"attr_name_style", "<a {{.X}}=\"x\">", "style", "<a ZgotmplZ=\"x\">"},
    // URLs.
    {"url_http", "<a href=\"{{.X}}\">", "http://example.com/a?b=1&c=2",
     "<a href=\"http://example.com/a?b=1&amp;c=2\">"},
    {"url_relative", "<a href=\"{{.X}}\">", "/t/12#c3", "<a href=\"/t/12#c3\">"},
    {"url_protocol_relative", "<a href=\"{{.X}}\">", "//example.com/x",
     "<a href=\"//example.com/x\">"},
    {"url_mailto", "<a href=\"{{.X}}\">", "mailto:a@b.c", "<a href=\"mailto:a@b.c\">"},
    {"url_javascript", "<a href=\"{{.X}}\">", "javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"url_mixed_case", "<a href=\"{{.X}}\">", "JaVaScRiPt:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"url_leading_space", "<a href=\"{{.X}}\">", " javascript:alert(1)",
     "<a href=\"#ZgotmplZ\">"},
    {"url_tab_inside", "<a href=\"{{.X}}\">", "java\tscript:alert(1)", "<a href=\"#ZgotmplZ\">"},
    {"url_newline_inside", "<a href=\"{{.X}}\">", "java\nscript:alert(1)",
     "<a href=\"#ZgotmplZ\">"},
    {"url_control_char", "<a href=\"{{.X}}\">", "\x01javascript:alert(1)",
     "<a href=\"#ZgotmplZ\">"},
    {"url_data", "<img src=\"{{.X}}\">", "data:text/html;base64,PHNjcmlwdD4=",
     "<img src=\"#ZgotmplZ\">"},
    {"url_vbscript", "<a href='{{.X}}'>", "vbscript:msgbox", "<a href='#ZgotmplZ'>"},
    {"url_entity_colon", "<a href=\"{{.X}}\">", "javascript&#58;alert(1)",
     "<a href=\"javascript&amp;#58;alert(1)\">"},
    {"url_entity_named", "<a href=\"{{.X}}\">", "javascript&colon;alert(1)",
     "<a href=\"javascript&amp;colon;alert(1)\">"},
    {"url_breakout", "<a href=\"{{.X}}\">", "/x\" onclick=\"alert(1)",
     "<a href=\"/x%22%20onclick=%22alert(1)\">"},
    {"url_unquoted", "<a href={{.X}}>", "/a b>", "<a href=/a%20b%3E>"},
    {"url_unquoted_javascript", "<a href={{.X}}>", "javascript:alert(1)", "<a href=#ZgotmplZ>"},
    {"url_formaction", "<button formaction=\"{{.X}}\">", "javascript:x",
     "<button formaction=\"#ZgotmplZ\">"},
    {"url_data_attr", "<object data=\"{{.X}}\">", "javascript:x", "<object data=\"#ZgotmplZ\">"},
    {"url_svg_xlink", "<a xlink:href=\"{{.X}}\">", "javascript:x", "<a xlink:href=\"#ZgotmplZ\">"},
    {"url_part_encoded", "<a href=\"/tag/{{.X}}\">", "a/b?c=d#e&\"x",
     "<a href=\"/tag/a%2Fb%3Fc%3Dd%23e%26%22x\">"},
    {"url_part_javascript_harmless", "<a href=\"/go?to={{.X}}\">", "javascript:alert(1)",
     "<a href=\"/go?to=javascript%3Aalert%281%29\">"},
    {"url_non_ascii", "<a href=\"{{.X}}\">", "/tag/é t", "<a href=\"/tag/%C3%A9%20t\">"},
    {"url_keeps_percent_escapes", "<a href=\"{{.X}}\">", "/a%20b%zz", "<a href=\"/a%20b%25zz\">"},
    {"url_number", "<a href=\"/t/{{.X}}\">", 42, "<a href=\"/t/42\">"},
    // <script>.
    {"script_string", "<script>var x = {{.X}};</script>", "</script><script>alert(1)//",
     "<script>var x =  \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\/\\/\" ;</script>"},
    {"script_comment_open", "<script>var x = {{.X}};</script>", "<!--",
     "<script>var x =  \"\\u003c!--\" ;</script>"},
    {"script_number", "<script>var x = {{.X}};</script>", -5, "<script>var x =  -5 ;</script>"},
    {"script_list", "<script>var x = {{.X}};</script>", Value::List({1, "a", nullptr}),
     "<script>var x =  [1,\"a\",null] ;</script>"},
    {"script_map", "<script>var x = {{.X}};</script>", Value::Map({{"k\"", true}}),
     "<script>var x =  {\"k\\u0022\":true} ;</script>"},
    {"script_in_dq_string", "<script>var x = \"{{.X}}\";</script>", "\"+alert(1)+\"",
     "<script>var x = \"\\u0022+alert(1)+\\u0022\";</script>"},
    {"script_in_sq_string", "<script>var x = '{{.X}}';</script>", "'+alert(1)+'\\",
     "<script>var x = '\\u0027+alert(1)+\\u0027\\\\';</script>"},
    {"script_line_separator", "<script>var x = '{{.X}}';</script>", "a\xe2\x80\xa8" "b\n",
     "<script>var x = 'a\\u2028b\\n';</script>"},
    {"script_trusted_html_is_string", "<script>var x = {{.X}};</script>", Html{"<b>"},
     "<script>var x =  \"\\u003cb\\u003e\" ;</script>"},
    {"script_after_regexp", "<script>var r = /a\"b/; var x = {{.X}};</script>", "q",
     "<script>var r = /a\"b/; var x =  \"q\" ;</script>"},
    {"script_division_then_string", "<script>var y = a / 2; var x = '{{.X}}';</script>", "'",
     "<script>var y = a / 2; var x = '\\u0027';</script>"},
    {"script_uppercase_close", "<SCRIPT>1</SCRIPT><p>{{.X}}</p>", "<", "<SCRIPT>1</SCRIPT><p>&lt;</p>"},
    // Event handler attributes.
    {"onclick_value", "<a onclick=\"f({{.X}})\">", "\");alert(1);//",
     "<a onclick=\"f( &#34;\\u0022);alert(1);\\/\\/&#34; )\">"},
    {"onclick_string", "<a onclick=\"f('{{.X}}')\">", "');alert(1);//",
     "<a onclick=\"f('\\u0027);alert(1);\\/\\/')\">"},
    {"onclick_entity_quote", "<a onclick=\"f(&quot;{{.X}}&quot;)\">", "+alert(1)+",
     "<a onclick=\"f(&quot;+alert(1)+&quot;)\">"},
    {"onclick_unquoted", "<a onclick={{.X}}>", "1 onmouseover=alert(1)",
     "<a onclick=&#32;&#34;1&#32;onmouseover&#61;alert(1)&#34;&#32;>"},
    // CSS.
    {"style_attr_safe", "<p style=\"color: {{.X}}\">", "#ff0000", "<p style=\"color: #ff0000\">"},
    {"style_attr_words", "<p style=\"font: {{.X}}\">", "12px sans-serif",
     "<p style=\"font: 12px sans-serif\">"},
    {"style_attr_breakout", "<p style=\"color: {{.X}}\">", "red; background: url(javascript:x)",
     "<p style=\"color: ZgotmplZ\">"},
    {"style_attr_expression", "<p style=\"width: {{.X}}\">", "expression(alert(1))",
     "<p style=\"width: ZgotmplZ\">"},
    {"style_attr_quote", "<p style=\"color: {{.X}}\">", "\"><script>",
     "<p style=\"color: ZgotmplZ\">"},
    {"style_element", "<style>p { color: {{.X}} }</style>", "red}</style><script>",
     "<style>p { color: ZgotmplZ }</style>"},
    {"style_string", "<style>p::after { content: \"{{.X}}\" }</style>", "a\"</style>",
     "<style>p::after { content: \"a\\22 \\3C \\2F style\\3E \" }</style>"},
    // Comments in the template are dropped, with the values inside.
    {"comment_dropped", "a<!-- {{.X}} -->b", "secret", "ab"},
    {"comment_conditional", "<!--[if IE]><p>{{.X}}</p><![endif]--><p>{{.X}}</p>", "<",
     "<p>&lt;</p>"},
};

// Names each instance after its case, so a failure reads like All/XssTest.Escapes/url_javascript;
// gtest needs these names unique and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(All, XssTest, ::testing::ValuesIn(kXssCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Templates that leave no safe place for a value are refused at parse time.
struct RefusedCase {
  const char* name;
  const char* body;
  // `want` need only occur somewhere in the error message, so the file and line prefix of the
  // message does not have to match.
  const char* want;
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// Only parsing is done, because each of these templates has to be refused before any data is seen;
// ASSERT_FALSE ends the case so the message is only read from a failed result.
TEST_P(RefusedTest, IsParseError) {
  const RefusedCase& c = GetParam();
  auto set = TemplateSet::Parse({{"page.html", "{{define \"tarnwick\"}}" + std::string(c.body) +
                                                   "{{end}}"}});
  ASSERT_FALSE(set.ok()) << c.body;
  EXPECT_THAT(set.status().message(), HasSubstr(c.want)) << c.body;
}

// Places where no escaper exists (script or CSS comments, regular expressions, template literals,
// tag and attribute names being written, srcdoc), and flow that leaves a point with no single
// context: if branches or a range body ending elsewhere than they began, a split </script, or a
// template calling itself. The last body closes "tarnwick" early with {{end}} and defines "r" in
// the same file.
const RefusedCase kRefused[] = {
    {"js_template_literal", "<script>var x = `{{.X}}`;</script>", "JavaScript template literal"},
    {"js_regexp", "<script>var r = /{{.X}}/;</script>", "JavaScript regular expression"},
    {"js_line_comment", "<script>// {{.X}}\n</script>", "JavaScript comment"},
    {"js_block_comment", "<script>/* {{.X}} */</script>", "JavaScript comment"},
    {"css_comment", "<style>/* {{.X}} */</style>", "CSS comment"},
    {"tag_name", "<a{{.X}}>", "inside a tag name"},
    {"lt_before_action", "<{{.X}}>", "ambiguous"},
    {"end_tag_prefix", "</{{.X}}>", "ambiguous"},
    {"attr_name_part", "<a on{{.X}}=\"1\">", "inside an attribute name"},
    {"attr_name_continued", "<a {{.X}}click=\"1\">", "may not be split"},
    {"attr_name_split_by_if", "<a o{{if .Y}}n{{end}}click=\"x\">", "may not be split"},
    {"srcdoc", "<iframe srcdoc=\"{{.X}}\"></iframe>", "srcdoc"},
    {"if_branches_differ", "<a {{if .Y}}href=\"{{else}}title=\"{{end}}{{.X}}\">",
     "branches of {{if}} end in"},
    {"if_opens_tag", "{{if .Y}}<a href=\"{{end}}{{.X}}", "branches of {{if}} end in"},
    {"range_ends_elsewhere", "{{range .Y}}<a href=\"{{.}}{{end}}", "body of {{range}}"},
    {"script_end_split", "<script>1</scr{{if .Y}}{{end}}ipt>{{.X}}", "possible \"</script\""},
    {"recursion_changes_context",
     "{{template \"r\" .}}{{end}}{{define \"r\"}}{{if .}}{{template \"r\" .Y}}{{end}}<b title=\"",
     "calls itself"},
};

INSTANTIATE_TEST_SUITE_P(All, RefusedTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// A template called from two different places gets escaped for each.
TEST(ContextTest, CalledTemplateEscapedPerCallingContext) {
  auto set = TemplateSet::Parse({{"page.html",
                                  "{{define \"tarnwick\"}}<a href=\"{{template \"v\" .}}\">"
                                  "{{template \"v\" .}}</a><script>f({{template \"v\" .}})</script>"
                                  "{{end}}{{define \"v\"}}{{.X}}{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute(Value::Map({{"X", "javascript:<x>"}}), &out).ok());
  EXPECT_EQ(out,
            "<a href=\"#ZgotmplZ\">javascript:&lt;x&gt;</a>"
            "<script>f( \"javascript:\\u003cx\\u003e\" )</script>");
}

// Conditionals and a range inside a tag are accepted when every branch ends in the same context as
// it began. With X = "a b", the quoted value attribute and the element text keep "a b", while
// after "/t/" in href it is a URL part and becomes "a%20b". The range over [1, 2] yields "c1 c2 ".
TEST(ContextTest, ConditionalAttributes) {
  std::string body =
      "<input type=\"checkbox\" {{if .On}}checked{{end}}>"
      "<option value=\"{{.X}}\"{{if .On}} selected{{end}}>{{.X}}</option>"
      "<a class=\"{{range .L}}c{{.}} {{end}}\" href=\"/t/{{.X}}\">x</a>";
  auto set = TemplateSet::Parse({{"page.html", "{{define \"tarnwick\"}}" + body + "{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE(
      (*set)->Execute(Value::Map({{"On", true}, {"X", "a b"}, {"L", Value::List({1, 2})}}), &out)
          .ok());
  EXPECT_EQ(out,
            "<input type=\"checkbox\" checked><option value=\"a b\" selected>a b</option>"
            "<a class=\"c1 c2 \" href=\"/t/a%20b\">x</a>");
}

// Text written in the template itself is never escaped; only values are, so the page's "<", "&&"
// and ">" pass through. The data is a default Value, since no action reads it.
TEST(ContextTest, DoctypeAndPlainTextPassThrough) {
  auto set = TemplateSet::Parse(
      {{"page.html", "{{define \"tarnwick\"}}<!DOCTYPE html>\n<p>1 < 2 && 3 > 2</p>{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  std::string out;
  ASSERT_TRUE((*set)->Execute(Value(), &out).ok());
  EXPECT_EQ(out, "<!DOCTYPE html>\n<p>1 < 2 && 3 > 2</p>");
}

// The HTML escaper reads texts in blocks; a character to escape must be
// found wherever it stands, in texts of every length around the block sizes.
TEST(HtmlEscapeTest, FindsSpecialCharactersAtEveryPosition) {
  // Every length from 0 to 40 and every position is tried, so a special character is seen at the
  // start, at the end and across each block boundary of the escaper's reads.
  auto set = TemplateSet::Parse({{"page.html", "{{define \"tarnwick\"}}{{.X}}{{end}}"}});
  ASSERT_TRUE(set.ok()) << set.status().message();
  // The entity expected for each special byte; a NUL byte becomes the entity of U+FFFD.
  const std::pair<char, std::string_view> kSpecial[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"},
      {'\0', "&#xfffd;"},
  };
  for (size_t len = 0; len <= 40; ++len) {
    std::string plain(len, 'a');
    // Letters cycle a..z, so nearby positions hold different letters and a misplaced entity shows
    // in the diff.
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<char>('a' + i % 26);
    std::string out;
    ASSERT_TRUE((*set)->Execute(Value::Map({{"X", plain}}), &out).ok());
    // With no special character, the text must come back unchanged.
    EXPECT_EQ(out, plain);
    for (size_t pos = 0; pos < len; ++pos) {
      for (const auto& [ch, entity] : kSpecial) {
        std::string text = plain;
        text[pos] = ch;
        // Only the one replaced character becomes its entity: for length 3 and '<' at position 1,
        // "abc" becomes "a&lt;c".
        std::string want = plain.substr(0, pos) + std::string(entity) + plain.substr(pos + 1);
        // `out` is reused across runs, so it is emptied before each one.
        out.clear();
        ASSERT_TRUE((*set)->Execute(Value::Map({{"X", text}}), &out).ok());
        // ASSERT stops at the first mismatch instead of reporting the many that would follow from
        // one wrong byte.
        ASSERT_EQ(out, want) << "length " << len << ", position " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::view
