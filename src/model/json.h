// Record JSON: how the stored records of the database are written and read.
//
// Writing: one JSON object on one line, keys in the record's declared order,
// numbers as JSON numbers, booleans as true/false, and the characters <, >
// and & inside strings written as \u003c, \u003e and \u0026. Bytes that are
// not valid UTF-8 are written as U+FFFD.
//
// Reading is lenient, so that records written by older versions or by other
// parts of the system keep working: unknown keys are ignored, missing keys
// and null values leave the member zero, and a value of the wrong type (a
// string where a number belongs, a negative or fractional number for an
// unsigned member ...) leaves that member zero while the other members are
// still read; the first such mismatch is reported as the error.
//
// A record type T takes part by providing, in namespace model:
//   OrderedJson ToJson(const T&);                     // keys in order
//   Status FromJson(const nlohmann::json&, T*);       // with ReadField
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/status.h"

namespace tarnwick::model {

using OrderedJson = nlohmann::ordered_json;

// Returns `value` as one line of JSON text without a line feed, with <, >
// and & escaped inside strings. Never fails.
std::string EncodeJson(const OrderedJson& value);

// Returns `text` escaped for use between the quotes of a JSON string, with
// <, > and & escaped as EncodeJson does.
std::string EscapeJsonString(std::string_view text);

// Parses `text` as JSON. Returns the value; null is returned as null.
// Errors: the parser's text.
Result<nlohmann::json> ParseJson(std::string_view text);

// Reads member `key` of the object `object` into *out. Absent keys and null
// values leave *out as it is; a value of another type leaves *out as it is
// and, when *error is still OK, sets it to
// "json: cannot unmarshal <kind> into field <key> of type <type>".
void ReadField(const nlohmann::json& object, std::string_view key, uint64_t* out, Status* error);
void ReadField(const nlohmann::json& object, std::string_view key, int64_t* out, Status* error);
void ReadField(const nlohmann::json& object, std::string_view key, bool* out, Status* error);
void ReadField(const nlohmann::json& object, std::string_view key, std::string* out,
               Status* error);

// The stored form of `record`: EncodeJson(ToJson(record)).
template <typename T>
std::string EncodeRecord(const T& record) {
  return EncodeJson(ToJson(record));
}

// Resets *record to zero and reads `text` into it. Returns OK when `text`
// is a JSON object (or null) whose known keys all had the right types.
// Errors: the parser's text when `text` is not JSON (*record stays zero);
// "json: cannot unmarshal <kind> into record" when it is not an object;
// the first field mismatch (the other members are read all the same).
template <typename T>
Status DecodeRecord(std::string_view text, T* record) {
  *record = T{};
  Result<nlohmann::json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.status();
  if (parsed->is_null()) return Status::OK();
  if (!parsed->is_object()) {
    return Status::Error(std::string("json: cannot unmarshal ") + parsed->type_name() +
                         " into record");
  }
  return FromJson(*parsed, record);
}

}  // namespace tarnwick::model
