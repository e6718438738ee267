/*
 * Tests the content formatter against exact HTML, and runs every result through CheckFormatterHtml
 * so that output holding markup of its own fails even where no exact string is given. Click counts
 * come from FakeClicks, whose lookup records each batch of hash keys it is asked for, so tests can
 * check both the badges and how the lookups happen. Fmt and ExpectAll use an empty fake, so their
 * outputs never carry badges. Several tests compare the formatter's own scanning with an RE2
 * search for the same pattern. The tests also cover NoCommentFmt, GetMention and ContentRich.
 */
#include "util/content_fmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "util/content_fmt_html_check.h"

namespace tarnwick::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Three backticks open and close a code block in the formatter's input.
const std::string kFence = "```";

// Click counts from a table, recording every call.
class FakeClicks {
 public:
  // Keys are hash strings; with the default empty table every address finds no count.
  explicit FakeClicks(std::map<std::string, uint64_t> counts = {}) : counts_(std::move(counts)) {}

  // The lambda captures this, so the FakeClicks must outlive every ClickLookup taken from it. Each
  // call records its batch and answers one entry per key in the same order, nullopt where the
  // table has no such key.
  ClickLookup Lookup() {
    return [this](const std::vector<std::string>& keys) {
      calls_.push_back(keys);
      ClickCounts out;
      for (const std::string& key : keys) {
        auto it = counts_.find(key);
        out.push_back(it == counts_.end() ? std::nullopt : std::optional<uint64_t>(it->second));
      }
      return out;
    };
  }
  // One entry per lookup call, in call order, each holding that call's keys as passed.
  const std::vector<std::vector<std::string>>& calls() const { return calls_; }

 private:
  std::map<std::string, uint64_t> counts_;
  std::vector<std::vector<std::string>> calls_;
};

// The fake is empty, so lookups still run but no badge is ever written.
std::string Fmt(std::string_view text) {
  FakeClicks clicks;
  return ContentFmt(text, clicks.Lookup());
}

struct FmtCase {
  std::string in;
  std::string want;
};

// Each expected string is also run through the checker, so it is proven to pass the checker as
// well as to match.
void ExpectAll(const std::vector<FmtCase>& cases) {
  for (const FmtCase& c : cases) {
    std::string got = Fmt(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(testing::CheckFormatterHtml(got), "") << "input: " << c.in;
  }
}

// As these cases show, a linked mention is written with a space before its "@" ("张三@李四" gives "张三
// @"), so a mention that already follows a space gives two spaces in a row, and those split the
// paragraph just as in "a  b". An image ends at its extension ("?x=1" stays text after the tag),
// an upper-case ".PNG" is only a link, and a trailing "." or ")" stays outside the link.
TEST(ContentFmtTest, ExactResults) {
  ExpectAll({
      {"Hello world", "<p> Hello world</p>"},
      {"line one\nline two\n\nnew paragraph", "<p> line one<br>line two</p><p>new paragraph</p>"},
      {"a < b & c > d", "<p> a &lt; b & c &gt; d</p>"},
      {"a  b", "<p> a</p><p>b</p>"},
      {"thanks @alice for this",
       "<p> thanks</p><p>@<a href=\"/member/alice\">alice</a> for this</p>"},
      {"张三@李四 hi", "<p> 张三 @<a href=\"/member/李四\">李四</a> hi</p>"},
      {"mail x@y", "<p> mail x@y</p>"},
      {"ping @alice and @@bob", "<p> ping @alice and @@bob</p>"},
      {"see https://host.example/pic/cat.png now",
       "<p> see <img src=\"https://host.example/pic/cat.png\" /> now</p>"},
      {"see https://host.example/a.png?x=1 now",
       "<p> see <img src=\"https://host.example/a.png\" />?x=1 now</p>"},
      {"big https://host.example/A.PNG end",
       "<p> big <a href=\"https://host.example/A.PNG\" target=\"_blank\">"
       "https://host.example/A.PNG</a> end</p>"},
      {"read https://host.example/a?x=1&y=2.",
       "<p> read <a href=\"https://host.example/a?x=1&y=2\" target=\"_blank\">"
       "https://host.example/a?x=1&y=2</a>.</p>"},
      {"(https://host.example/page)",
       "<p> (<a href=\"https://host.example/page\" target=\"_blank\">"
       "https://host.example/page</a>)</p>"},
      {"<https://host.example/x>", "<p> &lt;https://host.example/x&gt;</p>"},
      {"intro\n" + kFence + "\nif (a < b) { x = 1; }\n" + kFence + "\noutro",
       "<p> intro<br><pre><code>if (a &lt; b) { x = 1; }</code></pre><br>outro</p>"},
      {kFence + "a" + kFence + " and " + kFence + "b" + kFence,
       "<pre><code>a</code></pre> and <pre><code>b</code></pre>"},
      {kFence + "\n引用 alice:\nold text\n" + kFence + "\nmy reply",
       "<pre><code>引用 alice:\nold text</code></pre><br>my reply</p>"},
      {"one ``` fence <b>", "<p> one ``` fence &lt;b&gt;</p>"},
  });
}

TEST(ContentFmtTest, MoreCases) {
  // Line breaks may be \n, \r\n or a lone \r; a blank line, or two blanks in a row (space, tab,
  // form feed), starts a new paragraph.
  ExpectAll({
      // Trimming is Unicode-aware; the empty text is one blank paragraph.
      {"\xE3\x80\x80hello\xC2\xA0\n", "<p> hello</p>"},
      {"", "<p> </p>"},
      {"a\r\nb\rc", "<p> a<br>b<br>c</p>"},
      {"a\r\n\r\nb", "<p> a</p><p>b</p>"},
      {"a\tb", "<p> a\tb</p>"},
      // Breaks at every offset of a longer text, which is searched in blocks.
      {"0123456789abcde\n0123456789abcdef  0123456789abcdefg\t\n0123456789abcdefgh \r\nx y\n",
       "<p> 0123456789abcde<br>0123456789abcdef</p><p>0123456789abcdefg</p><p>"
       "0123456789abcdefgh</p><p>x y</p>"},
      {"ab  c", "<p> ab</p><p>c</p>"},
      {"abc  d", "<p> abc</p><p>d</p>"},
      {"a \nb", "<p> a</p><p>b</p>"},
      {"ab\n c", "<p> ab</p><p>c</p>"},
      {"a\t\fb", "<p> a</p><p>b</p>"},
      {"a b\nc d\re\r\n\r\nf\n", "<p> a b<br>c d<br>e</p><p>f</p>"},
      {"x\n\n\n\ny z", "<p> x</p><p>y z</p>"},
      // "@" and 40 letters: the link takes 32 of them.
      {"hi @" + std::string(40, 'a'),
       "<p> hi</p><p>@<a href=\"/member/" + std::string(32, 'a') + "\">" + std::string(32, 'a') +
           "</a> " + std::string(8, 'a') + "</p>"},
      // Mentions are linked before addresses.
      {"see https://host.example/@bob now",
       "<p> see <a href=\"https://host.example/\" target=\"_blank\">https://host.example/</a>"
       " @<a href=\"/member/bob\">bob</a> now</p>"},
      // A quote cannot end the attribute.
      {"go https://host.example/x\"y end",
       "<p> go <a href=\"https://host.example/x&#34;y\" target=\"_blank\">"
       "https://host.example/x&#34;y</a> end</p>"},
      // "&amp;" in an address is taken as "&".
      {"x https://host.example/?a=1&amp;b=2",
       "<p> x <a href=\"https://host.example/?a=1&b=2\" target=\"_blank\">"
       "https://host.example/?a=1&b=2</a></p>"},
      // ".jpeg" and ".jpe" are both images, the longer ending wins.
      {"https://host.example/a.jpeg", "<p> <img src=\"https://host.example/a.jpeg\" /></p>"},
      {"https://host.example/a.jpe", "<p> <img src=\"https://host.example/a.jpe\" /></p>"},
      // An image right after other markup is not linked again.
      {"https://host.example/a.pnghttps://host.example/b",
       "<p> <img src=\"https://host.example/a.png\" />https://host.example/b</p>"},
      // A block right after an address stays a block.
      {"see http://x.example/a" + kFence + "code" + kFence,
       "<p> see <a href=\"http://x.example/a\" target=\"_blank\">http://x.example/a</a>"
       "<pre><code>code</code></pre>"},
      // A typed placeholder of a block is replaced too.
      {kFence + "x" + kFence + " and [mspctag_1] [mspctag_2] [mspctag_01]",
       "<pre><code>x</code></pre> and <pre><code>x</code></pre> [mspctag_2] [mspctag_01]</p>"},
      // Backticks and newlines at both ends of a block go; & < > are escaped.
      {kFence + "``\n\na & <b>\n" + kFence, "<pre><code>a &amp; &lt;b&gt;</code></pre>"},
      {"``````", "<p> ``````</p>"},
      {kFence + " 引用" + kFence,
       "<pre><code> 引用</code></pre>"},
      // A paragraph of only "引用" joins the next one.
      {"引用\n\nreply " + kFence + "x" + kFence,
       "<p style='margin-bottom:0;'> 引用reply <pre><code>x</code></pre>"},
      {"x\n\n" + kFence + "x" + kFence, "<p> x</p><pre><code>x</code></pre>"},
      // Paragraph clean-up around blocks.
      {kFence + "a" + kFence + kFence + "b" + kFence,
       "<pre><code>a</code></pre><pre><code>b</code></pre>"},
      {"x\n\n" + kFence + "a" + kFence + "\n\ny",
       "<p> x</p><pre><code>a</code></pre><p>y</p>"},
      {"@bob " + kFence + "a" + kFence,
       "<p>@<a href=\"/member/bob\">bob</a> <pre><code>a</code></pre>"},
      {"引用\n\n" + kFence + "x" + kFence, "<p> 引用</p><pre><code>x</code></pre>"},
      {"引用\n\n@bob " + kFence + "x" + kFence,
       "<p style='margin-bottom:0;'> 引用@<a href=\"/member/bob\">bob</a> <pre><code>x</code></pre>"},
      // Fences inside code are not formatted.
      {kFence + "\n@bob https://host.example/a.png\n" + kFence,
       "<pre><code>@bob https://host.example/a.png</code></pre>"},
  });
}

// Image addresses against a plain search with the image pattern: the
// formatter matches them without the pattern engine, so the tricky shapes
// (several slashes, dots and colons, endings that begin other endings)
// must come out the same.
TEST(ContentFmtTest, ImagesAgreeWithThePattern) {
  RE2 pattern(R"((https?://[\w./:]+/[\w./]+\.(jpeg|jpg|jpe|gif|png)))");
  ASSERT_TRUE(pattern.ok());
  for (const std::string address : {
           "http://a/b.png", "https://a/b.jpeg", "https://a/b.jpex", "https://a/b.jpegs",
           "http://a/b.png/c.gif", "http://a/b.png/c.gifx/d", "http://a/b.png:c.gif",
           "http://a:b/c.png:d/e.jpg", "http://a/b/.png", "http://a//.png", "http://a/.png.png",
           "http://a/b.png.", "http://a/b.png..gif", "http://a:/b.png", "https://a/b.c/d.pngpng",
           "http://a/b:c/d.png", "http://a/b/c:d.png", "http://a/b:.png", "https://a/b", "http://a.b/c/d.gif/e:f.png",
           "https://a_b/c_d/e_f.jpe_", "http://a/b.jpgjpeg.jpeg"}) {
    re2::StringPiece m;
    // Where the pattern finds nothing, the formatter must not write any img tag for the address.
    if (!pattern.Match(address, 0, address.size(), RE2::UNANCHORED, &m, 1)) {
      EXPECT_THAT(Fmt("x " + address + " y"), ::testing::Not(::testing::HasSubstr("<img")))
          << address;
      continue;
    }
    // The expected layout below needs the match to begin where the address begins.
    ASSERT_EQ(m.data(), address.data()) << address;
    const std::string image(m.data(), m.size());
    const std::string rest = address.substr(image.size());
    EXPECT_EQ(Fmt("x " + address + " y"), "<p> x <img src=\"" + image + "\" />" + rest + " y</p>")
        << address;
  }
}

// Player addresses (http or https) and video page addresses ending in ".html", ".htm" or "/" all
// become one embed of the https player, followed by the fixed player_tail attributes. A snippet
// address becomes a script with ".js" added; in "/42x" only the digits are taken.
TEST(ContentFmtTest, EmbeddedMedia) {
  const std::string player_tail =
      "/v.swf\" quality=\"high\" width=\"590\" height=\"492\" align=\"middle\" "
      "allowScriptAccess=\"sameDomain\" type=\"application/x-shockwave-flash\"></embed>";
  const std::string player = "https://" + std::string(kVideoPlayerHost) + "/player.php/sid/";
  const std::string page = "http://" + std::string(kVideoPageHost) + "/v_show/id_";
  const std::string snippet = "https://" + std::string(kSnippetHost);
  ExpectAll({
      {"v " + player + "XMz=A/v.swf end",
       "<p> v <embed src=\"" + player + "XMz=A" + player_tail + " end</p>"},
      {"v http://" + std::string(kVideoPlayerHost) + "/player.php/sid/abc/v.swf",
       "<p> v <embed src=\"" + player + "abc" + player_tail + "</p>"},
      {"v " + page + "XMz1.html end", "<p> v <embed src=\"" + player + "XMz1" + player_tail + " end</p>"},
      {"v " + page + "XMz1.htm", "<p> v <embed src=\"" + player + "XMz1" + player_tail + "</p>"},
      {"v " + page + "XMz1/", "<p> v <embed src=\"" + player + "XMz1" + player_tail + "</p>"},
      {"s " + snippet + "/alice-b/123 end",
       "<p> s <script src=\"" + snippet + "/alice-b/123.js\"></script> end</p>"},
      {"s " + snippet + "/42x", "<p> s <script src=\"" + snippet + "/42.js\"></script>x</p>"},
      // Inside an image address the players and scripts are not expanded.
      {"https://host.example/" + player + "abc/v.swf/x.png",
       "<p> <img src=\"https://host.example/" + player + "abc/v.swf/x.png\" /></p>"},
      {"https://host.example/" + snippet + "/1/x.png",
       "<p> <img src=\"https://host.example/" + snippet + "/1/x.png\" /></p>"},
  });
}

// A badge follows a link only when the lookup returns a count for that link's key.
TEST(ContentFmtTest, ClickCounts) {
  FakeClicks clicks({{"68a634d56a16606b9ae3663d99d96a5c", 3}});  // md5 of https://host.example/a
  EXPECT_EQ(ContentFmt("read https://host.example/a now", clicks.Lookup()),
            "<p> read <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a"
            "</a> <span class=\"badge-notification clicks\" title=\"3 次点击\">3</span> now</p>");
  // All addresses of a text go into one batched call.
  ASSERT_EQ(clicks.calls().size(), 1u);
  EXPECT_THAT(clicks.calls()[0], ElementsAre("68a634d56a16606b9ae3663d99d96a5c"));

  // One lookup per text, each address once, in order of first appearance.
  FakeClicks many;
  std::string html = ContentFmt(
      "https://host.example/a http://x.example/a https://host.example/a", many.Lookup());
  ASSERT_EQ(many.calls().size(), 1u);
  // The third address repeats the first, so it adds no key; the two keys follow first appearance.
  EXPECT_THAT(many.calls()[0], ElementsAre("68a634d56a16606b9ae3663d99d96a5c",
                                           "ac5521c4bd8e1287b3845e8eb96a328f"));
  EXPECT_EQ(testing::CheckFormatterHtml(html), "");

  // No addresses, no lookup.
  FakeClicks none;
  ContentFmt("no links, just https://host.example/a.png", none.Lookup());
  // An image address is not looked up, so a text holding only images makes no call.
  EXPECT_THAT(none.calls(), IsEmpty());

  // A failed read (no counts at all) shows the links without counts.
  ClickLookup failing = [](const std::vector<std::string>&) { return ClickCounts(); };
  EXPECT_EQ(ContentFmt("https://host.example/a", failing),
            "<p> <a href=\"https://host.example/a\" target=\"_blank\">"
            "https://host.example/a</a></p>");
  // An empty ClickLookup gives the same output as one that returns no counts at all.
  EXPECT_EQ(ContentFmt("https://host.example/a", ClickLookup()),
            ContentFmt("https://host.example/a", failing));
}

TEST(ContentFmtTest, TypedLinkPlaceholders) {
  // The author's own "[md5]" next to the same address becomes the link too,
  // but one inside another address stays part of that address.
  const std::string md5 = "68a634d56a16606b9ae3663d99d96a5c";
  std::string html = Fmt("https://host.example/a [" + md5 + "]");
  EXPECT_EQ(html,
            "<p> <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a</a>"
            " <a href=\"https://host.example/a\" target=\"_blank\">https://host.example/a</a></p>");
  // Here the bracketed hash stays inside the first link's href and text instead of being replaced.
  html = Fmt("http://x.example/[" + md5 + "] https://host.example/a");
  EXPECT_EQ(html,
            "<p> <a href=\"http://x.example/[" + md5 + "]\" target=\"_blank\">http://x.example/[" +
                md5 + "]</a> <a href=\"https://host.example/a\" target=\"_blank\">"
                "https://host.example/a</a></p>");
}

TEST(ContentFmtTest, ContentRichLeavesFences) {
  FakeClicks clicks;
  // ContentRich leaves fences as plain text, where ContentFmt would make a code block.
  EXPECT_EQ(ContentRich(kFence + "a" + kFence, clicks.Lookup()), "<p> ```a```</p>");
}

// Inputs that try to get markup of their own into the page.
TEST(ContentFmtTest, HostileInputsStayText) {
  const std::string player = "https://" + std::string(kVideoPlayerHost) + "/player.php/sid/a/v.swf";
  const std::string snippet = "https://" + std::string(kSnippetHost) + "/1";
  const std::vector<std::string> inputs = {
      "<script>alert(1)</script>",
      "<img src=x onerror=alert(1)>",
      "javascript:alert(1) https://javascript:alert(1)",
      "https://a/\"onmouseover=\"alert(1)",
      "https://a/'onmouseover='alert(1)",
      "https://host.example/x.png\"onerror=\"alert(1)",
      "https://a/xhttp://b/c.png\" x",
      "https://a/https://b/c.png",
      "http://a/[mspctag_1]" + kFence + "\" onmouseover=\"alert(1)" + kFence,
      kFence + "</code></pre><script>alert(1)</script>" + kFence,
      kFence + "[mspctag_2]" + kFence + kFence + "\"><b>" + kFence,
      "https://host.example/" + player,
      "https://host.example/" + player + "/x.png",
      "https://host.example/" + snippet + "/x.png",
      "@<script>alert(1)</script>",
      "@a\"b @'c",
      "https://a/@\"x",
      "&lt;script&gt;alert(1)&lt;/script&gt;",
      "https://a/&quot;onclick=&quot;alert(1)",
      "https://a/x&#34;y",
      "x=https://a/b.png y'https://a/b.png",
      ";https://a/b \"https://a/b ='https://a/b >https://a/b",
      "[68a634d56a16606b9ae3663d99d96a5c] https://host.example/a\"[68a634d56a16606b9ae3663d99d96a5c]",
      "https://a/[x] [00000000000000000000000000000000]",
      "\xff\xfehttp://a/b\xe5",
      "data:text/html,<script>alert(1)</script>",
      "vbscript:msgbox(1)",
      kFence + "\n引用 <b>\n" + kFence + "\n<i>",
      "引用 https://a/b</p><p>",
  };
  // Only the checker is applied here, so the exact formatting of these inputs may change, as long
  // as no foreign markup gets through.
  for (const std::string& in : inputs) {
    std::string html = Fmt(in);
    EXPECT_EQ(testing::CheckFormatterHtml(html), "") << "input: " << in << "\noutput: " << html;
  }
}

// Repetitive inputs that would make a careless scan quadratic. Each is about
// 200 KB; a linear formatter handles them in milliseconds.
TEST(ContentFmtTest, LargeRepetitiveInputs) {
  // Adds whole units until the text reaches at least 200 KiB.
  auto repeat = [](std::string_view unit) {
    std::string s;
    while (s.size() < 200 * 1024) s += unit;
    return s;
  };
  for (const std::string& in : {
           repeat("https://x"),
           "https://a/b.png" + repeat("https://x"),
           repeat("http://......"),
           repeat("=http://a/b "),
           repeat("@a"),
           repeat("@" + std::string(40, 'z')),
           repeat("[mspctag_1"),
           "``` ```" + repeat("http://a/[mspctag_"),
           repeat("``` "),
           repeat("[68a634d56a16606b9ae3663d99d96a5"),
           repeat(" \n"),
           repeat("https://" + std::string(kVideoPlayerHost) + "/player.php/sid/"),
       }) {
    std::string html = Fmt(in);
    EXPECT_EQ(testing::CheckFormatterHtml(html), "") << in.substr(0, 40);
    // GetMention and NoCommentFmt run on the same inputs; their results are ignored, and only
    // their finishing in time is tested.
    GetMention(in, {});
    NoCommentFmt(in);
  }
}

TEST(ContentFmtTest, CheckerRejectsForeignMarkup) {
  // The checker itself must see the faults that the test above looks for.
  for (std::string_view html : {
           "<script>alert(1)</script>",
           "<img src=\"https://a/b.png\" onerror=\"x\" />",
           "<a href=\"javascript:alert(1)\" target=\"_blank\">x</a>",
           "<a href=\"data:text/html,x\">x</a>",
           "<a href=\"https://a/\"x\">x</a>",
           "<img src=\"https://a/x<a href=\" />",
           "<b>x</b>",
           "x > y",
           "<embed src=\"https://evil.example/x\"></embed>",
           "<p style=\"color:red\">x</p>",
           "<br/>",
           "<!-- x -->",
       }) {
    // Each sample must yield a non-empty fault description.
    EXPECT_NE(testing::CheckFormatterHtml(html), "") << html;
  }
}

TEST(NoCommentFmtTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::string quote = kFence + "\n引用 alice:\nold text\n" + kFence;
  // Only a quote block at the very start of the text whose content begins with "引用", and whose
  // closing fence has a newline after it, is dropped together with that newline. Of two such
  // blocks in a row only the first goes; other texts come back unchanged.
  const Case cases[] = {
      {quote + "\nmy reply", "my reply"},
      {"x" + quote + "\nmy reply", "x" + quote + "\nmy reply"},
      {quote, quote},
      {quote + "my reply", quote + "my reply"},
      {kFence + "\nother\n" + kFence + "\nreply", kFence + "\nother\n" + kFence + "\nreply"},
      {kFence + "\n引用 only one fence", kFence + "\n引用 only one fence"},
      {quote + "\n" + quote + "\nmore", quote + "\nmore"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NoCommentFmt(c.in), c.want) << c.in;
}

TEST(GetMentionTest, Cases) {
  // Names in the second argument are left out, repeats appear once, and "@@bob" still gives "bob"
  // here, unlike in ContentFmt.
  EXPECT_THAT(GetMention("@bob hi @bob and @carol", {"bob"}), ElementsAre("carol"));
  EXPECT_THAT(GetMention("@@bob", {}), ElementsAre("bob"));
  EXPECT_THAT(GetMention("no names, mail x@y", {}), IsEmpty());
  // Comparison is exact: "Bob" and "bob" are both kept, and "7" excludes nothing.
  EXPECT_THAT(GetMention("@1 hi @Bob @bob", {"7"}), UnorderedElementsAre("1", "Bob", "bob"));
  EXPECT_THAT(GetMention(kFence + "@in_code" + kFence + " @李四,", {}),
              UnorderedElementsAre("in", "李四"));
  EXPECT_THAT(GetMention("@" + std::string(40, 'z'), {}), ElementsAre(std::string(32, 'z')));
}

// GetMention against a plain left-to-right search with the mention pattern.
TEST(GetMentionTest, AgreesWithThePattern) {
  // \B before "@" needs the character before it to be a non-word one, or the start of the text
  // (RE2's \w is ASCII-only), so "x@a" and "_@a" give no name.
  RE2 pattern(R"(\B@([a-zA-Z0-9\p{Han}]{1,32})\s?)");
  ASSERT_TRUE(pattern.ok());
  const std::string a32(32, 'a');
  for (const std::string& text : std::vector<std::string>{
           "@a张 x", "@张a", "_@a", "x@a", "@@a", "@" + a32 + "张", "@" + a32 + "b",
           "@ab\tc", "@ab\xff", "@\xff", "@é", "@a_b", "@张三李四", "@" + std::string(40, 'z'),
           "(@a)[@b]{@c}", "@a\r\n@b", "@1@2", "张@三", "@", "a@"}) {
    std::vector<std::string> want;
    re2::StringPiece m[2];
    for (size_t pos = 0;
         pos < text.size() && pattern.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2);
         pos = static_cast<size_t>(m[0].data() - text.data()) + m[0].size()) {
      std::string name(m[1].data(), m[1].size());
      // Repeats are dropped, and each name keeps the place of its first appearance.
      if (std::find(want.begin(), want.end(), name) == want.end()) want.push_back(name);
    }
    EXPECT_EQ(GetMention(text, {}), want) << text;
  }
}

}  // namespace
}  // namespace tarnwick::util
