// Escaping contexts: where in an HTML document a piece of template text ends.
//
// Context is the state of a small HTML tokenizer (text, inside a tag, inside
// an attribute value of some kind, inside <script> or <style>, inside an
// HTML comment ...), with sub-states for JavaScript (strings, comments,
// regular expressions) and CSS (strings, comments) and for the position in a
// URL. Advance() runs the tokenizer over a piece of literal template text;
// the template analysis uses it to learn, for every action, the context the
// action's output lands in (see ESCAPING.md).
//
// Thread safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace tarnwick::view::internal {

enum class State : uint8_t {
  kText,           // element text
  kRcdata,         // text of <title>, <textarea> and the raw-text elements
  kTagName,        // inside a tag name ("<di")
  kTag,            // inside a tag, between attributes
  kAttrName,       // inside an attribute name
  kAfterAttrName,  // after an attribute name, before "=" or the next attribute
  kBeforeValue,    // after "=", before the value
  kAttrValue,      // inside an attribute value
  kScript,         // body of <script>
  kStyle,          // body of <style>
  kComment,        // inside an HTML comment (dropped from output)
};

// Element whose tag or body we are in; only the ones with special bodies.
enum class Element : uint8_t {
  kNone, kScript, kStyle, kTitle, kTextarea, kXmp, kIframe, kNoembed, kNoframes, kNoscript,
};

enum class Delim : uint8_t { kNone, kDouble, kSingle, kSpace };

// How a browser reads an attribute's value.
enum class AttrKind : uint8_t { kPlain, kUrl, kScript, kStyle, kHtml };

enum class UrlPart : uint8_t { kStart, kRest };

enum class JsState : uint8_t {
  kCode, kDqString, kSqString, kTemplate, kRegexp, kRegexpClass, kLineComment, kBlockComment,
};

enum class CssState : uint8_t { kCode, kDqString, kSqString, kComment };

struct Context {
  State state = State::kText;
  Element element = Element::kNone;
  Delim delim = Delim::kNone;
  AttrKind attr = AttrKind::kPlain;
  UrlPart url_part = UrlPart::kStart;
  JsState js = JsState::kCode;
  bool js_regexp_ok = true;  // a "/" in JavaScript code starts a regular expression
  CssState css = CssState::kCode;
  bool dynamic_attr_name = false;  // the current attribute name came from a value

  bool operator==(const Context&) const = default;
  // A number that identifies the context (for map keys).
  uint64_t Key() const;
  // A short description for error messages ("text", "double-quoted URL
  // attribute value", "JavaScript string in <script>" ...).
  std::string Describe() const;
  // True in JavaScript (a <script> body or an event handler attribute).
  bool InJs() const {
    return state == State::kScript || (state == State::kAttrValue && attr == AttrKind::kScript);
  }
  bool InCss() const {
    return state == State::kStyle || (state == State::kAttrValue && attr == AttrKind::kStyle);
  }
};

// Runs the tokenizer over literal template text starting in `c`. Appends to
// `out` the text to emit (HTML comments removed). Returns the context after
// the text, or an error text (without file and line) when the text makes
// the context ambiguous (e.g. it continues an attribute name that a value
// started).
Result<Context> Advance(const Context& c, std::string_view text, std::string* out);

// The context after a block whose branches end in `a` and `b`, or nothing
// when they cannot be reconciled. A branch that ends right after an
// attribute name and one that ends between attributes agree (as in
// `<input {{if .On}}checked{{end}}>`).
std::optional<Context> Join(const Context& a, const Context& b);

// True when a loop body analysed from `start` that ends in `end` may run
// again with the same escaping.
bool LoopsBack(const Context& start, const Context& end);

// The kind of attribute `name` (any case) is.
AttrKind ClassifyAttr(std::string_view name);

}  // namespace tarnwick::view::internal
