/*
 * Table-driven tests for the URL helpers and for the HTTP date and content-type functions. Each
 * case goes through its function and is compared with the expected string, and SCOPED_TRACE or the
 * streamed input names the failing case.
 */
#include "http/url.h"

#include "gtest/gtest.h"
#include "http/content_type.h"
#include "http/http_date.h"

namespace tarnwick::http {
namespace {

TEST(UrlTest, PercentDecode) {
  struct Case {
    std::string in;
    bool plus_is_space;
    bool ok;
    std::string out;
  };
  // The failing cases cover a bare '%', one hex digit, non-hex digits and a trailing '%'. '+'
  // becomes a space only when plus_is_space is set.
  const Case cases[] = {
      {"/a%20b", false, true, "/a b"},   {"%2F%2f", false, true, "//"},
      {"a+b", false, true, "a+b"},       {"a+b", true, true, "a b"},
      {"%00", false, true, std::string(1, '\0')},
      {"%", false, false, ""},           {"%2", false, false, ""},
      {"%zz", false, false, ""},         {"ok%", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = PercentDecode(c.in, c.plus_is_space);
    // ASSERT stops the case before *r is read when the ok flag differs.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.out);
  }
}

TEST(UrlTest, CleanPath) {
  // "/../../x" shows ".." dropped at the root, "a/../../b" keeps the extra ".." on a relative
  // path, and "/.../x" shows that three dots form an ordinary name.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},   {"/../../x", "/x"},   {"/..", "/"},          {"a/../../b", "../b"},
      {"/a/b/..", "/a"},   {"/.../x", "/.../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(UrlTest, EscapingAndQueries) {
  EXPECT_EQ(PathEscape("a b/c?d#e%f"), "a%20b/c%3Fd%23e%25f");
  EXPECT_EQ(PathEscape("x:y"), "./x:y");
  EXPECT_EQ(HtmlEscape("<a href=\"x\">&'"), "&lt;a href=&#34;x&#34;&gt;&amp;&#39;");
  EXPECT_EQ(QueryEscape("a b&c"), "a+b%26c");
  // Five pairs go in. "d=%zz" is dropped for its bad escape, which leaves four, and "c" without
  // '=' gets an empty value.
  auto q = ParseQuery("a=1&b=x+y&c&d=%zz&e=%41");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>("b", "x y")));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>("c", "")));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>("e", "A")));
  // Only the first '?' splits, so the second stays in the query.
  auto [path, query] = SplitTarget("/p?x=1?2");
  EXPECT_EQ(path, "/p");
  EXPECT_EQ(query, "x=1?2");
}

TEST(HttpDateTest, RoundTripAndOtherForms) {
  // The same timestamp is written in the fixed form and read back from three date forms; trailing
  // text makes parsing fail.
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHttpDate("yesterday"), std::nullopt);
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"), std::nullopt);
}

TEST(ContentTypeTest, ExtensionAndSniffing) {
  // The extension match ignores case ("JS") and looks only at the last extension, and a '.' in a
  // folder name does not count.
  EXPECT_EQ(TypeByExtension("a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(TypeByExtension("x.tar.gz"), "application/gzip");
  EXPECT_EQ(TypeByExtension("dir.d/noext"), "");
  // Sniffing skips leading spaces before "<!DOCTYPE". Data with NUL bytes uses explicit lengths,
  // control bytes give octet-stream, and empty data counts as plain text.
  const std::pair<std::string, std::string> sniffs[] = {
      {"  <!DOCTYPE html><p>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"GIF89a....", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string("bin\x01\x02", 5), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& [data, type] : sniffs) EXPECT_EQ(SniffContentType(data), type) << data;
}

}  // namespace
}  // namespace tarnwick::http
