/*
 * Writes records as one-line JSON text, parses text into nlohmann values, and reads typed members
 * out of parsed objects. EncodeJson dumps the value compactly and then rewrites the text byte by
 * byte to escape <, > and &. EscapeJsonString reuses EncodeJson by encoding a lone string and
 * stripping its quotes. All ReadField overloads look up keys through Member and report errors
 * through Mismatch, so one Status passed through a series of calls keeps only the first mismatch.
 */
#include "model/json.h"

#include <exception>
#include <limits>

namespace tarnwick::model {

namespace {

// Inside a JSON text written by nlohmann, <, > and & can only occur within
// strings, so replacing them everywhere escapes exactly the string bytes.
std::string EscapeHtmlBytes(const std::string& json) {
  std::string out;
  // Reserves at least the input size. Each escaped byte grows by five, so text with many <, > or &
  // may still reallocate.
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

void Mismatch(const nlohmann::json& value, std::string_view key, std::string_view type,
              Status* error) {
  // Keeps the first error. FromJson passes one Status through every field, so later mismatches in
  // the same record are dropped.
  if (!error->ok()) return;
  *error = Status::Error(std::string("json: cannot unmarshal ") + value.type_name() +
                         " into field " + std::string(key) + " of type " + std::string(type));
}

// The value under `key`, or nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  // A non-object value, such as an array or a number, has no members, so every key reads as
  // absent.
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  // A stored null counts as absent and leaves the output as it was, which is zero after
  // DecodeRecord's reset.
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::string EncodeJson(const OrderedJson& value) {
  // An indent of -1 means no line breaks. With ensure_ascii false, valid non-ASCII UTF-8 stays
  // raw. The replace handler writes U+FFFD for invalid bytes instead of throwing, which is why
  // this never fails.
  return EscapeHtmlBytes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EscapeJsonString(std::string_view text) {
  std::string quoted = EncodeJson(OrderedJson(std::string(text)));
  // Encoding a string yields it wrapped in two quotes, and any quote inside is escaped, so
  // dropping the first and last byte leaves only the body. For empty text, "\"\"" becomes "".
  return quoted.substr(1, quoted.size() - 2);
}

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    // The parser throws on bad text. The exception becomes an error Status carrying its what()
    // text.
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

void ReadField(const nlohmann::json& object, std::string_view key, uint64_t* out,
               Status* error) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return;
  // The parser stores non-negative integers as unsigned and negative ones as signed. Texts such as
  // 1.0 or 1e3 are floats and reach neither branch.
  if (v->is_number_unsigned()) {
    *out = v->get<uint64_t>();
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    // For example, -3, 1.5 or "12" land here and *out keeps its value.
    Mismatch(*v, key, "uint64", error);
  }
}

void ReadField(const nlohmann::json& object, std::string_view key, int64_t* out, Status* error) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // For example, 18446744073709551615 exceeds 9223372036854775807 and is reported as a mismatch,
    // so it never wraps to a negative value.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      Mismatch(*v, key, "int64", error);
      return;
    }
    *out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    *out = v->get<int64_t>();
  } else {
    Mismatch(*v, key, "int64", error);
  }
}

void ReadField(const nlohmann::json& object, std::string_view key, bool* out, Status* error) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return;
  // Only true and false are accepted. A number such as 1 is a mismatch.
  if (v->is_boolean()) {
    *out = v->get<bool>();
  } else {
    Mismatch(*v, key, "bool", error);
  }
}

void ReadField(const nlohmann::json& object, std::string_view key, std::string* out,
               Status* error) {
  const nlohmann::json* v = Member(object, key);
  if (v == nullptr) return;
  // Numbers are not turned into text, so a bare 12 is a mismatch here.
  if (v->is_string()) {
    *out = v->get<std::string>();
  } else {
    Mismatch(*v, key, "string", error);
  }
}

}  // namespace tarnwick::model
