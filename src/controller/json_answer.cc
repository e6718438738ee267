/*
 * Builds and writes the JSON answer envelope. Fixed answers are joined as text around an escaped
 * message. Record answers go through the ordered JSON encoder and end with a line feed.
 */
#include "controller/json_answer.h"

namespace tarnwick::controller {

void SetJsonContentType(http::Response& response) {
  // Set replaces any earlier Content-Type, so only one value is left.
  response.headers.Set("Content-Type", std::string(kJsonContentType));
}

void WriteFixed(http::Response& response, std::string_view answer) { response.Write(answer); }

// Only the message needs escaping, since the digits of to_string are already valid JSON;
// FixedAnswer(404, "not found") equals kRspNotFound.
std::string FixedAnswer(int64_t retcode, std::string_view retmsg) {
  return "{\"retcode\":" + std::to_string(retcode) + ",\"retmsg\":\"" +
         model::EscapeJsonString(retmsg) + "\"}";
}

std::string JsonDecodeErr(std::string_view decoder_error) {
  return FixedAnswer(400, "json Decode err:" + std::string(decoder_error));
}

model::OrderedJson NormalRsp(int64_t retcode, std::string_view retmsg) {
  model::OrderedJson j = model::OrderedJson::object();
  j["retcode"] = retcode;
  j["retmsg"] = std::string(retmsg);
  return j;
}

void WriteJson(http::Response& response, const model::OrderedJson& record) {
  response.Write(model::EncodeJson(record));
  response.Write("\n");
}

}  // namespace tarnwick::controller
