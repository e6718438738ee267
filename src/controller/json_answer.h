// The JSON answer envelope of every form action: an object that starts with
// "retcode" (an HTTP-like status number) and "retmsg" (a short text), with
// any further keys of the answer after these two.
//
// Refusals that many actions share are written as fixed texts exactly as
// below, with no line feed. Answers built from a record are written by the
// record encoder (model/json.h): members in order, <, > and & escaped, one
// line followed by a line feed. Either way the content type is
// kJsonContentType and the HTTP status stays 200.
//
// Thread safety: stateless functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.h"
#include "model/json.h"

namespace tarnwick::controller {

inline constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

// Fixed answers.
inline constexpr std::string_view kRspTokenCookieMissed =
    R"({"retcode":400,"retmsg":"token cookie missed"})";
inline constexpr std::string_view kRspAuthoredRequire =
    R"({"retcode":401,"retmsg":"authored require"})";
inline constexpr std::string_view kRspAuthoredErr = R"({"retcode":401,"retmsg":"authored err"})";
inline constexpr std::string_view kRspUserFlagErr = R"({"retcode":403,"retmsg":"user flag err"})";
inline constexpr std::string_view kRspFlagForbidden =
    R"({"retcode":403,"retmsg":"flag forbidden"})";
inline constexpr std::string_view kRspNotFound = R"({"retcode":404,"retmsg":"not found"})";
inline constexpr std::string_view kRspForbidden = R"({"retcode":403,"retmsg":"forbidden"})";
inline constexpr std::string_view kRspMissedArgs = R"({"retcode":400,"retmsg":"missed args"})";
inline constexpr std::string_view kRspNothingChanged =
    R"({"retcode":201,"retmsg":"nothing changed"})";
inline constexpr std::string_view kRspOk = R"({"retcode":200,"retmsg":"ok"})";

// Sets the Content-Type header to kJsonContentType. JSON actions call it
// before anything else.
void SetJsonContentType(http::Response& response);

// Appends a fixed answer (one of the kRsp texts, or one built by
// FixedAnswer) as it stands.
void WriteFixed(http::Response& response, std::string_view answer);

// {"retcode":<code>,"retmsg":"<msg>"} written as a fixed text: `msg` is
// escaped as a JSON string (quotes, control characters, <, > and &), so
// messages that carry outside text stay valid JSON; plain messages come out
// exactly as they are.
std::string FixedAnswer(int64_t retcode, std::string_view retmsg);

// The answer to a body that does not decode as the action's form:
// retcode 400, retmsg "json Decode err:" followed by `decoder_error`.
std::string JsonDecodeErr(std::string_view decoder_error);

// The envelope as a record, ready for further keys:
//   OrderedJson rsp = NormalRsp(200, "ok");
//   rsp["aid"] = aid;
//   WriteJson(response, rsp);
model::OrderedJson NormalRsp(int64_t retcode, std::string_view retmsg);

// Appends the encoder form of `record`: one line, then a line feed.
void WriteJson(http::Response& response, const model::OrderedJson& record);

}  // namespace tarnwick::controller
