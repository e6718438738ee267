/*
 * Checks three things. Each fixed answer text equals what FixedAnswer builds. Decoder errors
 * holding quotes, markup, line feeds and backslashes are escaped yet parse back unchanged. A
 * record answer keeps its key order, escapes angle brackets, ends with a line feed and leaves a
 * single Content-Type.
 */
#include "controller/json_answer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::controller {
namespace {

TEST(JsonAnswerTest, FixedAnswersMatchTheirBuiltForm) {
  // Every fixed text is what FixedAnswer writes for its code and message.
  struct Case {
    std::string_view fixed;
    int64_t code;
    const char* msg;
  } cases[] = {
      {kRspTokenCookieMissed, 400, "token cookie missed"},
      {kRspAuthoredRequire, 401, "authored require"},
      {kRspAuthoredErr, 401, "authored err"},
      {kRspUserFlagErr, 403, "user flag err"},
      {kRspFlagForbidden, 403, "flag forbidden"},
      {kRspNotFound, 404, "not found"},
      {kRspForbidden, 403, "forbidden"},
      {kRspMissedArgs, 400, "missed args"},
      {kRspNothingChanged, 201, "nothing changed"},
      {kRspOk, 200, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.fixed, FixedAnswer(c.code, c.msg));
    // Fixed texts end at the closing brace with no line feed, unlike WriteJson output.
    EXPECT_EQ(c.fixed.back(), '}');
  }
  EXPECT_EQ(kRspOk, R"({"retcode":200,"retmsg":"ok"})");
}

TEST(JsonAnswerTest, DecodeErrorKeepsPlainTextAndStaysValidJson) {
  EXPECT_EQ(JsonDecodeErr("unexpected end of JSON input"),
            R"({"retcode":400,"retmsg":"json Decode err:unexpected end of JSON input"})");
  // The message holds one of each character the escaper must handle: a quote, angle brackets, a
  // line feed, an ampersand and a backslash.
  std::string hostile = JsonDecodeErr("invalid character '\"' near <b>\n & \\");
  EXPECT_EQ(hostile,
            R"({"retcode":400,"retmsg":"json Decode err:invalid character '\"' near \u003cb\u003e\n \u0026 \\"})");
  // Parsing the escaped text and getting the original message back shows the output is valid JSON.
  auto parsed = model::ParseJson(hostile);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["retmsg"], "json Decode err:invalid character '\"' near <b>\n & \\");
}

TEST(JsonAnswerTest, RecordAnswerAndContentType) {
  http::Response resp;
  // The preset header checks that SetJsonContentType replaces the value rather than adding a
  // second one.
  resp.headers.Set("Content-Type", "text/html");
  SetJsonContentType(resp);
  model::OrderedJson rsp = NormalRsp(405, "captcha <err>");
  // This key is added after NormalRsp's two keys and must come out after them in the encoded text.
  rsp["newCaptchaId"] = "123456";
  WriteJson(resp, rsp);
  EXPECT_EQ(resp.headers.Values("Content-Type").size(), 1u);
  EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(resp.body,
            "{\"retcode\":405,\"retmsg\":\"captcha \\u003cerr\\u003e\",\"newCaptchaId\":\"123456\"}\n");
}

}  // namespace
}  // namespace tarnwick::controller
