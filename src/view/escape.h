// Escapers: how one value is written at one place of an HTML page.
//
// The template analysis picks an Escaper for every action from the action's
// Context (EscaperFor). An Escaper is a filter, which turns the value into
// text that is safe for the language at that place (URL, JavaScript, CSS,
// attribute name), and a sink, which escapes that text for the surrounding
// HTML (element text, quoted or unquoted attribute value, raw script or
// style body, or nothing at all inside an HTML comment). See ESCAPING.md.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/status.h"
#include "view/context.h"
#include "view/value.h"

namespace tarnwick::view::internal {

// Written instead of a value that cannot be made safe at its place.
inline constexpr std::string_view kUnsafeReplacement = "ZgotmplZ";
// Written instead of a URL with a scheme other than http, https and mailto.
inline constexpr std::string_view kUnsafeUrlReplacement = "#ZgotmplZ";

enum class Filter : uint8_t {
  kNone,        // the value's text (trusted HTML stays as it is in element text)
  kUrlStart,    // a whole URL or its start: scheme check, then normalised
  kUrlPart,     // a later part of a URL: percent-encoded
  kJsValue,     // a JavaScript expression: JSON
  kJsString,    // inside a JavaScript string literal
  kCssValue,    // a CSS value: only safe tokens
  kCssString,   // inside a CSS string
  kAttrName,    // an attribute name: only plain names
};

enum class Sink : uint8_t {
  kText,          // element text: HTML-escaped
  kRcdata,        // <title>, <textarea>: HTML-escaped, trusted HTML too
  kAttrQuoted,    // quoted attribute value
  kAttrUnquoted,  // unquoted attribute value
  kRaw,           // <script>/<style> body or attribute name: the filter made it safe
  kDrop,          // inside an HTML comment: nothing is written
};

struct Escaper {
  Filter filter = Filter::kNone;
  Sink sink = Sink::kText;
  bool operator==(const Escaper&) const = default;
};

// The escaper for a value written in context `c`, or an error text when no
// value may stand there (a JavaScript comment, regular expression or
// template literal, a CSS comment, a tag or attribute name being written,
// an srcdoc attribute).
Result<Escaper> EscaperFor(const Context& c);

// The context after a value written in context `c` with the escaper of
// EscaperFor(c).
Context AfterValue(const Context& c);

// Appends `v` to `out`, escaped by `e`. `scratch` is a work buffer whose
// content is replaced (pass the same one every time to save allocations).
void Emit(const Value& v, Escaper e, std::string* out, std::string* scratch);
// Emit() of a string value with text `s`.
void EmitText(std::string_view s, Escaper e, std::string* out, std::string* scratch);

// Helpers shared with the template functions.
// Appends the plain text of `v` (null: nothing; lists and maps as JSON).
void AppendText(const Value& v, std::string* out);
// Appends `s` percent-encoded, keeping only A-Z a-z 0-9 - . _ ~.
void AppendQueryEscaped(std::string_view s, std::string* out);
// Appends `v` as JSON that is safe inside <script> (no "<", ">", "&").
void AppendJson(const Value& v, std::string* out);

}  // namespace tarnwick::view::internal
