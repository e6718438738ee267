/*
 * Follows an HTML page through the literal text between template actions, so that each action can
 * be escaped for the place where it lands. That place may be text, a tag, an attribute name or
 * value, a comment, or a raw-text element body; inside script and style bodies and event or style
 * attributes, the JavaScript or CSS state is tracked as well. Advance walks one piece of text from
 * a start Context, appends it unchanged to out, and returns the Context at its end, or an error
 * where the next action could change how the browser splits the text. Join merges the end states
 * of two branches, and LoopsBack decides whether a loop body may run again. Key packs a Context
 * into an integer, and Describe names a Context for error messages.
 */
#include "view/context.h"

#include <array>

namespace tarnwick::view::internal {
namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r'; }
bool IsAlpha(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsAlnum(char ch) { return IsAlpha(ch) || IsDigit(ch); }
char Lower(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& ch : r) ch = Lower(ch);
  return r;
}

// Characters that end a tag or attribute name.
bool EndsName(char ch) { return IsSpace(ch) || ch == '>' || ch == '/' || ch == '='; }

// Case-insensitive search for `needle` (lower case) in `hay` from `from`.
size_t FindCi(std::string_view hay, size_t from, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && Lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

// True when `s` ends with a proper, non-empty prefix of `word` (lower case)
// that is at least `min_len` long: the text may be cut inside `word`.
bool EndsWithPartial(std::string_view s, std::string_view word, size_t min_len) {
  // Tries lengths from min_len up to one less than the word, so a full match does not count. With
  // the word "</script" and min_len 2, a body ending "</scr" matches at length 5, while a lone "<"
  // is never checked.
  for (size_t len = min_len; len < word.size(); ++len) {
    if (s.size() < len) break;
    std::string_view tail = s.substr(s.size() - len);
    bool match = true;
    for (size_t k = 0; k < len; ++k) {
      if (Lower(tail[k]) != word[k]) match = false;
    }
    if (match) return true;
  }
  return false;
}

// Matches an already lower-cased name exactly. Every other element, ordinary ones included, gives
// kNone, which returns the page to text after its tag.
Element ElementOf(std::string_view lower_name) {
  static constexpr std::array<std::pair<std::string_view, Element>, 9> kElements = {{
      {"script", Element::kScript},
      {"style", Element::kStyle},
      {"title", Element::kTitle},
      {"textarea", Element::kTextarea},
      {"xmp", Element::kXmp},
      {"iframe", Element::kIframe},
      {"noembed", Element::kNoembed},
      {"noframes", Element::kNoframes},
      {"noscript", Element::kNoscript},
  }};
  for (const auto& [name, element] : kElements) {
    if (name == lower_name) return element;
  }
  return Element::kNone;
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kNone: return "";
    case Element::kScript: return "script";
    case Element::kStyle: return "style";
    case Element::kTitle: return "title";
    case Element::kTextarea: return "textarea";
    case Element::kXmp: return "xmp";
    case Element::kIframe: return "iframe";
    case Element::kNoembed: return "noembed";
    case Element::kNoframes: return "noframes";
    case Element::kNoscript: return "noscript";
  }
  return "";
}

// Code point 0, surrogates and values above 0x10FFFF become U+FFFD. For 0xE9 the two-byte branch
// writes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void AppendUtf8(uint32_t cp, std::string* out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the character references a browser decodes in an attribute value
// before it hands the value to the script, style or URL parser. Covers the
// numeric references and the named ones that matter to those parsers.
std::string DecodeAttrEntities(std::string_view s) {
  // Matching is case-sensitive, so only the spellings listed here decode; "&Amp;" stays as text.
  static constexpr std::array<std::pair<std::string_view, char>, 20> kNamed = {{
      {"amp", '&'},   {"AMP", '&'},    {"lt", '<'},      {"LT", '<'},       {"gt", '>'},
      {"GT", '>'},    {"quot", '"'},   {"QUOT", '"'},    {"apos", '\''},    {"grave", '`'},
      {"sol", '/'},   {"bsol", '\\'},  {"ast", '*'},     {"NewLine", '\n'}, {"Tab", '\t'},
      {"colon", ':'}, {"lpar", '('},   {"rpar", ')'},    {"semi", ';'},     {"equals", '='},
  }};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    if (ch != '&') {
      out.push_back(ch);
      ++i;
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t cp = 0;
      size_t digits = 0;
      while (j < s.size()) {
        char d = s[j];
        int v = IsDigit(d) ? d - '0'
                : (hex && Lower(d) >= 'a' && Lower(d) <= 'f') ? Lower(d) - 'a' + 10
                                                               : -1;
        if (v < 0) break;
        // Accumulation stops once cp reaches 0x110000, so a long run of digits still fits in
        // uint32_t; AppendUtf8 then writes any such value as U+FFFD.
        if (cp < 0x110000) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        ++digits;
        ++j;
      }
      // "&#" or "&#x" with no digits writes "&" and restarts at the next character, so the rest is
      // copied as text.
      if (digits == 0) {
        out.push_back('&');
        ++i;
        continue;
      }
      // The ";" is optional for numeric references: "&#40x" decodes to "(" and leaves the "x".
      if (j < s.size() && s[j] == ';') ++j;
      AppendUtf8(cp, &out);
      i = j;
      continue;
    }
    size_t name_end = j;
    while (name_end < s.size() && IsAlnum(s[name_end])) ++name_end;
    std::string_view name = s.substr(j, name_end - j);
    // The name is the whole run of letters and digits, so "&ampx" is looked up as "ampx", matches
    // no entry and stays as text.
    bool semicolon = name_end < s.size() && s[name_end] == ';';
    bool decoded = false;
    for (const auto& [entity, value] : kNamed) {
      if (name != entity) continue;
      // Without ";" only the legacy names decode, and not before an
      // alphanumeric character or "=".
      bool legacy = entity == "amp" || entity == "AMP" || entity == "lt" || entity == "LT" ||
                    entity == "gt" || entity == "GT" || entity == "quot" || entity == "QUOT";
      // A non-legacy name without ";" leaves the loop undecoded, so "&lpar(" keeps "&lpar" as
      // text.
      if (!semicolon && !legacy) break;
      out.push_back(value);
      i = name_end + (semicolon ? 1 : 0);
      decoded = true;
      break;
    }
    if (!decoded) {
      out.push_back('&');
      ++i;
    }
  }
  return out;
}

bool IsJsIdentChar(char ch) {
  // Bytes of 0x80 and above count as identifier characters, so non-ASCII identifiers end a token
  // as letters do.
  return IsAlnum(ch) || ch == '_' || ch == '$' || static_cast<unsigned char>(ch) >= 0x80;
}

// After these words a "/" starts a regular expression, not a division.
bool IsRegexpKeyword(std::string_view word) {
  static constexpr std::array<std::string_view, 14> kWords = {
      "return", "typeof", "case",   "do",    "else",  "in",    "instanceof",
      "new",    "delete", "void",   "throw", "yield", "await", "of",
  };
  for (std::string_view w : kWords) {
    if (w == word) return true;
  }
  return false;
}

// Moves the JavaScript state over one piece of text. The state lives in `c`, so strings, comments
// and regular expressions may span actions. js_regexp_ok records whether a "/" in code starts a
// regular expression (at the start or after an operator) or divides (after an identifier, a
// number, ")" or "]").
void AdvanceJs(Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.js) {
      case JsState::kCode:
        if (ch == '"') {
          c.js = JsState::kDqString;
        } else if (ch == '\'') {
          c.js = JsState::kSqString;
        } else if (ch == '`') {
          c.js = JsState::kTemplate;
        } else if (ch == '/') {
          char next = i + 1 < s.size() ? s[i + 1] : '\0';
          if (next == '/') {
            c.js = JsState::kLineComment;
            ++i;
          } else if (next == '*') {
            c.js = JsState::kBlockComment;
            ++i;
          } else {
            bool regexp = c.js_regexp_ok;
            if (!regexp) {
              // The token before the "/" was an identifier, so this looks back, within this piece
              // only, for a keyword. In "return /a/" the "n" cleared js_regexp_ok, but "return"
              // still makes this a regular expression; in "x /a" the "/" divides.
              size_t k = i;
              while (k > 0 && IsSpace(s[k - 1])) --k;
              size_t end = k;
              while (k > 0 && IsJsIdentChar(s[k - 1])) --k;
              regexp = end > k && IsRegexpKeyword(s.substr(k, end - k));
            }
            if (regexp) {
              c.js = JsState::kRegexp;
            } else {
              c.js_regexp_ok = true;  // a division operator
            }
          }
        } else if (IsSpace(ch)) {
          // no change
        } else if (IsJsIdentChar(ch) || ch == ')' || ch == ']') {
          c.js_regexp_ok = false;
        } else {
          c.js_regexp_ok = true;
        }
        break;
      case JsState::kDqString:
      case JsState::kSqString:
      case JsState::kTemplate: {
        char quote = c.js == JsState::kDqString ? '"' : c.js == JsState::kSqString ? '\'' : '`';
        if (ch == '\\') {
          // A backslash skips the character it escapes, so an escaped quote does not end the
          // string.
          ++i;
        } else if (ch == quote) {
          c.js = JsState::kCode;
          c.js_regexp_ok = false;
        }
        break;
      }
      case JsState::kRegexp:
        if (ch == '\\') {
          ++i;
        } else if (ch == '[') {
          c.js = JsState::kRegexpClass;
        } else if (ch == '/') {
          c.js = JsState::kCode;
          c.js_regexp_ok = false;
        }
        break;
      case JsState::kRegexpClass:
        if (ch == '\\') {
          ++i;
        } else if (ch == ']') {
          c.js = JsState::kRegexp;
        }
        break;
      case JsState::kLineComment:
        if (ch == '\n' || ch == '\r') c.js = JsState::kCode;
        break;
      case JsState::kBlockComment:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.js = JsState::kCode;
          ++i;
        }
        break;
    }
    ++i;
  }
}

void AdvanceCss(Context& c, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char ch = s[i];
    switch (c.css) {
      case CssState::kCode:
        if (ch == '"') {
          c.css = CssState::kDqString;
        } else if (ch == '\'') {
          c.css = CssState::kSqString;
        } else if (ch == '/' && i + 1 < s.size() && s[i + 1] == '*') {
          c.css = CssState::kComment;
          ++i;
        }
        break;
      case CssState::kDqString:
      case CssState::kSqString:
        if (ch == '\\') {
          ++i;
        } else if (ch == (c.css == CssState::kDqString ? '"' : '\'')) {
          c.css = CssState::kCode;
        }
        break;
      case CssState::kComment:
        if (ch == '*' && i + 1 < s.size() && s[i + 1] == '/') {
          c.css = CssState::kCode;
          ++i;
        }
        break;
    }
    ++i;
  }
}

// Clears the attribute-value fields so that equal states compare equal.
void LeaveAttrValue(Context& c) {
  // js_regexp_ok goes back to true, the same value a new attribute value starts with, so a state
  // reached by either path has one Key.
  c.delim = Delim::kNone;
  c.attr = AttrKind::kPlain;
  c.url_part = UrlPart::kStart;
  c.js = JsState::kCode;
  c.js_regexp_ok = true;
  c.css = CssState::kCode;
  c.dynamic_attr_name = false;
}

// The state after the ">" that closes a tag.
void CloseTag(Context& c) {
  LeaveAttrValue(c);
  // The element found in the start tag picks the body state. Script and style get their own
  // scanners, the other listed elements are raw text searched only for their end tag, and kNone
  // returns to text.
  switch (c.element) {
    case Element::kNone: c.state = State::kText; break;
    case Element::kScript: c.state = State::kScript; break;
    case Element::kStyle: c.state = State::kStyle; break;
    default: c.state = State::kRcdata; break;
  }
  if (c.state == State::kText) c.element = Element::kNone;
}

}  // namespace

// Lower-cases the name, drops a "data-" prefix and then any namespace prefix up to the first ":",
// so "data-onclick" is a script attribute and "xlink:href" is a URL. Names starting "xmlns:" are
// classed as URLs before that step. Every remaining name starting "on" counts as an event handler,
// and any name containing "url", "uri" or "src" counts as a URL.
AttrKind ClassifyAttr(std::string_view raw_name) {
  std::string name = ToLower(raw_name);
  std::string_view n = name;
  if (n.starts_with("data-")) n.remove_prefix(5);
  if (n.starts_with("xmlns:")) return AttrKind::kUrl;
  if (size_t colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  if (n.starts_with("on")) return AttrKind::kScript;
  if (n == "style") return AttrKind::kStyle;
  if (n == "srcdoc") return AttrKind::kHtml;
  static constexpr std::array<std::string_view, 21> kUrlAttrs = {
      "href",    "src",     "action", "formaction", "poster", "cite",   "data",
      "background", "longdesc", "usemap", "icon",   "manifest", "codebase", "classid",
      "archive", "profile", "lowsrc", "dynsrc",     "ping",   "xmlns",  "srcset",
  };
  for (std::string_view a : kUrlAttrs) {
    if (n == a) return AttrKind::kUrl;
  }
  if (n.find("url") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
      n.find("src") != std::string_view::npos) {
    return AttrKind::kUrl;
  }
  return AttrKind::kPlain;
}

// Equal states join to themselves. Otherwise both states must lie between attributes or inside a
// plain attribute name, and any other pair gives nullopt. Fields other than state, attr and
// dynamic_attr_name come from `a`. For example, one branch ending after "<a " (kTag) and one
// ending with "<a title" at the end of a piece (kAttrName) join as kAttrName with
// dynamic_attr_name set, so the next text must end the name.
std::optional<Context> Join(const Context& a, const Context& b) {
  if (a == b) return a;
  // Between attributes and after a finished plain attribute name are the
  // same place for what may follow: another attribute, "=" and a value, or
  // ">". A branch that may still be inside a plain attribute name joins them
  // as a name that must not continue.
  enum class Where { kOther, kBetween, kInName };
  auto where = [](const Context& c) {
    // A name left dynamic by an earlier join counts as plain here, so joins can be repeated.
    bool plain = c.attr == AttrKind::kPlain || c.dynamic_attr_name;
    if (c.state == State::kTag || (c.state == State::kAfterAttrName && plain)) return Where::kBetween;
    if (c.state == State::kAttrName && plain) return Where::kInName;
    return Where::kOther;
  };
  Where wa = where(a);
  Where wb = where(b);
  if (wa == Where::kOther || wb == Where::kOther) return std::nullopt;
  Context c = a;
  c.attr = AttrKind::kPlain;
  if (wa == Where::kBetween && wb == Where::kBetween) {
    c.state = State::kAfterAttrName;
    c.dynamic_attr_name = false;
  } else {
    c.state = State::kAttrName;
    c.dynamic_attr_name = true;
  }
  return c;
}

// True when a loop body that starts in `start` and ends in `end` may run
// again: the second run starts where the analysed one did, as far as what
// the body does is concerned.
bool LoopsBack(const Context& start, const Context& end) {
  // Otherwise both ends must lie between attributes, where a body that writes whole attributes can
  // start over: for example, a body that starts in kTag and ends in kAfterAttrName after a plain
  // name.
  if (start == end) return true;
  auto between = [](const Context& c) {
    return c.state == State::kTag ||
           (c.state == State::kAfterAttrName && (c.attr == AttrKind::kPlain || c.dynamic_attr_name));
  };
  return between(start) && between(end);
}

// Packs the fields into 4, 2, 3, 1, 4, 1, 2 and 1 bits below the state, so each field's values
// must fit its width, or two different contexts would share a key.
uint64_t Context::Key() const {
  uint64_t k = static_cast<uint64_t>(state);
  k = (k << 4) | static_cast<uint64_t>(element);
  k = (k << 2) | static_cast<uint64_t>(delim);
  k = (k << 3) | static_cast<uint64_t>(attr);
  k = (k << 1) | static_cast<uint64_t>(url_part);
  k = (k << 4) | static_cast<uint64_t>(js);
  k = (k << 1) | (js_regexp_ok ? 1 : 0);
  k = (k << 2) | static_cast<uint64_t>(css);
  k = (k << 1) | (dynamic_attr_name ? 1 : 0);
  return k;
}

// Script and style bodies, and event and style attribute values, fall through with `where` set,
// then name their JavaScript or CSS state, chosen by InJs. For example, with InJs true, a
// double-quoted event handler value inside a double-quoted string reads "JavaScript double-quoted
// string in double-quoted event handler attribute".
std::string Context::Describe() const {
  std::string where;
  switch (state) {
    case State::kText: return "text";
    case State::kRcdata: return "text of <" + std::string(ElementName(element)) + ">";
    case State::kTagName: return "a tag name";
    case State::kTag: return "a tag";
    case State::kAttrName: return "an attribute name";
    case State::kAfterAttrName: return "a tag after an attribute name";
    case State::kBeforeValue: return "a tag before an attribute value";
    case State::kComment: return "an HTML comment";
    case State::kScript: where = "<script>"; break;
    case State::kStyle: where = "<style>"; break;
    case State::kAttrValue: {
      std::string quoting = delim == Delim::kDouble   ? "double-quoted "
                            : delim == Delim::kSingle ? "single-quoted "
                                                      : "unquoted ";
      switch (attr) {
        case AttrKind::kPlain: return quoting + "attribute value";
        case AttrKind::kHtml: return quoting + "HTML attribute value";
        case AttrKind::kUrl:
          return quoting + (url_part == UrlPart::kStart ? "URL attribute value (start)"
                                                        : "URL attribute value");
        case AttrKind::kScript: where = quoting + "event handler attribute"; break;
        case AttrKind::kStyle: where = quoting + "style attribute"; break;
      }
      break;
    }
  }
  if (InJs()) {
    switch (js) {
      case JsState::kCode: return "JavaScript in " + where;
      case JsState::kDqString: return "JavaScript double-quoted string in " + where;
      case JsState::kSqString: return "JavaScript single-quoted string in " + where;
      case JsState::kTemplate: return "JavaScript template literal in " + where;
      case JsState::kRegexp:
      case JsState::kRegexpClass: return "JavaScript regular expression in " + where;
      case JsState::kLineComment:
      case JsState::kBlockComment: return "JavaScript comment in " + where;
    }
  }
  switch (css) {
    case CssState::kCode: return "CSS in " + where;
    case CssState::kDqString:
    case CssState::kSqString: return "CSS string in " + where;
    case CssState::kComment: return "CSS comment in " + where;
  }
  return where;
}

// Walks `t` from `start`, appending every character to `out` in order, and returns the state at
// the end. Each pass through the switch either consumes text or moves to a state that will, so the
// loop ends. On error, `out` already holds the text read so far.
Result<Context> Advance(const Context& start, std::string_view t, std::string* out) {
  Context c = start;
  size_t i = 0;
  const size_t n = t.size();
  // Reads a tag or attribute name from i; returns its end.
  auto name_end = [&](size_t from) {
    size_t j = from;
    while (j < n && !EndsName(t[j])) ++j;
    return j;
  };
  while (i < n) {
    switch (c.state) {
      case State::kText: {
        size_t lt = t.find('<', i);
        if (lt == std::string_view::npos) {
          out->append(t.substr(i));
          i = n;
          break;
        }
        out->append(t.substr(i, lt - i));
        i = lt;
        std::string_view rest = t.substr(i);
        if (rest.starts_with("<!--")) {
          c.state = State::kComment;
          i += 4;
          break;
        }
        // `rest` is the whole remainder of the piece. A piece ending in "<", "</", "<!" or "<!-"
        // is refused, because the next action's output could turn it into a tag, an end tag or a
        // comment.
        if (rest == "<" || rest == "</" || rest == "<!" || rest == "<!-") {
          return Status::Error("\"" + std::string(rest) +
                               "\" just before an action or block is ambiguous");
        }
        bool end_tag = rest.size() > 2 && rest[1] == '/' && IsAlpha(rest[2]);
        // A "<" not followed by a letter, as in "a < b", is plain text; "</" also needs a letter
        // after it to start an end tag.
        if (!end_tag && !(rest.size() > 1 && IsAlpha(rest[1]))) {
          out->push_back('<');
          ++i;
          break;
        }
        size_t name_start = i + (end_tag ? 2 : 1);
        size_t end = name_end(name_start);
        out->append(t.substr(i, end - i));
        c.element = end_tag ? Element::kNone : ElementOf(ToLower(t.substr(name_start, end - name_start)));
        // A name that reaches the end of the piece could continue after the action, so kTagName
        // makes the next piece show that the name ended.
        c.state = end == n ? State::kTagName : State::kTag;
        i = end;
        break;
      }
      case State::kComment: {
        size_t close = t.find("-->", i);
        if (close == std::string_view::npos) {
          i = n;
        } else {
          i = close + 3;
          c.state = State::kText;
        }
        break;
      }
      case State::kRcdata:
      case State::kScript:
      case State::kStyle: {
        // A raw-text body ends only at "</" plus the element name, found case-insensitively. For
        // script and style, the text before it goes through the JavaScript or CSS scanner.
        std::string close = "</" + std::string(ElementName(c.element));
        size_t pos = FindCi(t, i, close);
        std::string_view body = t.substr(i, pos == std::string_view::npos ? n - i : pos - i);
        out->append(body);
        if (c.state == State::kScript) AdvanceJs(c, body);
        if (c.state == State::kStyle) AdvanceCss(c, body);
        if (pos == std::string_view::npos) {
          // A body ending in "</scr", or just "</", is refused, because the next piece could
          // complete the end tag unseen.
          if (EndsWithPartial(body, close, 2)) {
            return Status::Error("text ends inside a possible \"" + close +
                                 "\" just before an action or block");
          }
          i = n;
          break;
        }
        size_t end = name_end(pos + 2);
        out->append(t.substr(pos, end - pos));
        // At the end tag the JavaScript and CSS state is dropped and the element cleared, so the
        // ">" that closes it, read in kTag, returns to text.
        LeaveAttrValue(c);
        c.element = Element::kNone;
        c.state = end == n ? State::kTagName : State::kTag;
        i = end;
        break;
      }
      case State::kTagName:
      case State::kAttrName: {
        // The name ended with the previous piece of text; an action or block
        // came between. Text may not continue the name, or the name the
        // browser sees would differ from the one analysed.
        if (!EndsName(t[i])) {
          return Status::Error(c.state == State::kTagName
                                   ? "a tag name may not be split by an action or block"
                                   : "an attribute name may not be split by an action or block");
        }
        if (c.state == State::kTagName) {
          c.state = State::kTag;
        } else {
          // A name made dynamic by Join has an unknown kind; once the name ends, it is treated as
          // plain.
          if (c.dynamic_attr_name) c.attr = AttrKind::kPlain;
          c.dynamic_attr_name = false;
          c.state = State::kAfterAttrName;
        }
        break;
      }
      case State::kTag: {
        char ch = t[i];
        if (IsSpace(ch) || ch == '/') {
          out->push_back(ch);
          ++i;
        } else if (ch == '>') {
          out->push_back(ch);
          ++i;
          CloseTag(c);
        } else {
          size_t end = name_end(i + 1);
          out->append(t.substr(i, end - i));
          c.attr = ClassifyAttr(t.substr(i, end - i));
          // As with tag names, a name reaching the end of the piece becomes kAttrName, so text
          // after the next action must end it.
          c.state = end == n ? State::kAttrName : State::kAfterAttrName;
          i = end;
        }
        break;
      }
      case State::kAfterAttrName: {
        char ch = t[i];
        if (IsSpace(ch)) {
          out->push_back(ch);
          ++i;
        } else if (ch == '=') {
          out->push_back(ch);
          ++i;
          c.state = State::kBeforeValue;
        } else {
          // Any other character starts the next attribute. The previous attribute had no value, so
          // its kind is dropped, and kTag reads the new name; nothing is consumed here.
          c.attr = AttrKind::kPlain;
          c.state = State::kTag;
        }
        break;
      }
      case State::kBeforeValue: {
        char ch = t[i];
        if (IsSpace(ch)) {
          out->push_back(ch);
          ++i;
        } else if (ch == '>') {
          out->push_back(ch);
          ++i;
          CloseTag(c);
        } else {
          // A new value starts every sub-state afresh: a URL at its start, and JavaScript and CSS
          // in code, where a "/" may start a regular expression.
          c.state = State::kAttrValue;
          c.url_part = UrlPart::kStart;
          c.js = JsState::kCode;
          c.js_regexp_ok = true;
          c.css = CssState::kCode;
          if (ch == '"' || ch == '\'') {
            c.delim = ch == '"' ? Delim::kDouble : Delim::kSingle;
            out->push_back(ch);
            ++i;
          } else {
            c.delim = Delim::kSpace;
          }
        }
        break;
      }
      case State::kAttrValue: {
        size_t end = i;
        if (c.delim == Delim::kSpace) {
          while (end < n && !IsSpace(t[end]) && t[end] != '>') ++end;
        } else {
          // A quoted value runs to its closing quote; without one, it takes the rest of the piece
          // and the state stays kAttrValue for the next action.
          end = t.find(c.delim == Delim::kDouble ? '"' : '\'', i);
          if (end == std::string_view::npos) end = n;
        }
        std::string_view value = t.substr(i, end - i);
        out->append(value);
        if (!value.empty()) {
          switch (c.attr) {
            // Any text in a URL value moves it past the start: in href="{{.}}" the action is at
            // the start, while in href="/x{{.}}" it is not.
            case AttrKind::kUrl: c.url_part = UrlPart::kRest; break;
            // Entities are decoded first, as the browser does before running the attribute, so
            // "&quot;" inside onclick opens or closes a JavaScript string.
            case AttrKind::kScript: AdvanceJs(c, DecodeAttrEntities(value)); break;
            case AttrKind::kStyle: AdvanceCss(c, DecodeAttrEntities(value)); break;
            case AttrKind::kPlain:
            case AttrKind::kHtml: break;
          }
        }
        i = end;
        if (end < n) {
          // The space or ">" that ends an unquoted value is left for kTag, which copies it and,
          // for ">", closes the tag.
          if (c.delim != Delim::kSpace) {
            out->push_back(t[end]);
            ++i;
          }
          LeaveAttrValue(c);
          c.state = State::kTag;
        }
        break;
      }
    }
  }
  return c;
}

}  // namespace tarnwick::view::internal
