#include "view/escape.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::view::internal {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

constexpr bool IsAlnum(unsigned char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}
constexpr bool IsUnreserved(unsigned char ch) {
  return IsAlnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
}

// IsUnreserved() as a table.
constexpr std::array<bool, 256> kUnreserved = [] {
  std::array<bool, 256> t{};
  for (int ch = 0; ch < 256; ++ch) t[ch] = IsUnreserved(static_cast<unsigned char>(ch));
  return t;
}();
bool IsHexDigit(char ch) {
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
}

void AppendPercent(unsigned char ch, std::string* out) {
  out->push_back('%');
  out->push_back(kHex[ch >> 4]);
  out->push_back(kHex[ch & 15]);
}

void AppendDouble(double d, std::string* out) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec == std::errc()) out->append(buf, end);
}

template <typename T>
void AppendInteger(T v, std::string* out) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, end);
}

// The entity for a character the HTML sinks escape, or empty.
std::string_view HtmlEntity(char ch) {
  switch (ch) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&#34;";
    case '\'': return "&#39;";
    case '\0': return "&#xfffd;";
  }
  return {};
}

// True for the bytes HtmlEntity() replaces.
constexpr std::array<bool, 256> kHtmlSpecial = [] {
  std::array<bool, 256> t{};
  for (unsigned char ch : {'&', '<', '>', '"', '\'', '\0'}) t[ch] = true;
  return t;
}();

// True when one of the bytes of `x` is one that HtmlEntity() replaces
// (exact: a zero byte of x ^ c shows where x has c).
constexpr bool HasHtmlSpecial8(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  return (zero_byte(x) | zero_byte(x ^ (kOnes * '&')) | zero_byte(x ^ (kOnes * '<')) |
          zero_byte(x ^ (kOnes * '>')) | zero_byte(x ^ (kOnes * '"')) |
          zero_byte(x ^ (kOnes * '\''))) != 0;
}

uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `p` that HtmlEntity() replaces.
int HtmlSpecial16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('&')),
                                _mm_cmpeq_epi8(x, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(x, _mm_set1_epi8('"')))),
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\'')),
                   _mm_cmpeq_epi8(x, _mm_setzero_si128())));
  return _mm_movemask_epi8(hit);
}
#endif

// The length of the run at `p` (up to `end`) without a byte that
// HtmlEntity() replaces. Reads whole blocks; the last block of a text
// overlaps the one before, whose bytes are known to be plain.
size_t PlainHtmlRun(const char* p, const char* end) {
  const size_t n = static_cast<size_t>(end - p);
#if defined(__SSE2__)
  if (n >= 16) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (int mask = HtmlSpecial16(p + i); mask != 0) {
        return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
    }
    if (i < n) {
      if (int mask = HtmlSpecial16(end - 16); mask != 0) {
        return n - 16 + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      }
    }
    return n;
  }
#endif
  // Short texts (and all texts without SSE2): plain ones are told apart in
  // two words; the others are scanned a byte at a time.
  if (n >= 8 && n <= 16 && !HasHtmlSpecial8(Load8(p)) && !HasHtmlSpecial8(Load8(end - 8))) {
    return n;
  }
  size_t i = 0;
  while (i < n && !kHtmlSpecial[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

void AppendHtmlEscaped(std::string_view s, std::string* out) {
  const char* p = s.data();
  const char* end = s.data() + s.size();
  while (true) {
    size_t run = PlainHtmlRun(p, end);
    out->append(p, run);
    p += run;
    if (p == end) return;
    out->append(HtmlEntity(*p));
    ++p;
  }
}

// Characters that end or change an unquoted attribute value, as numeric
// references.
void AppendUnquotedEscaped(std::string_view s, std::string* out) {
  if (s.empty()) {
    out->append(kUnsafeReplacement);
    return;
  }
  for (char ch : s) {
    switch (ch) {
      case '&': case '<': case '>': case '"': case '\'': case '`': case '=':
      case ' ': case '\t': case '\n': case '\f': case '\r': case '\v':
        // All of these are below 100: two decimal digits.
        out->append("&#");
        out->push_back(static_cast<char>('0' + ch / 10));
        out->push_back(static_cast<char>('0' + ch % 10));
        out->push_back(';');
        break;
      case '\0':
        out->append("&#xfffd;");
        break;
      default:
        out->push_back(ch);
    }
  }
}

// String contents for a JavaScript or JSON string literal. Besides the
// characters the languages require, escapes everything that could end the
// literal in any quoting or end the surrounding <script> or attribute.
void AppendJsStringBody(std::string_view s, std::string* out) {
  size_t run = 0;
  auto flush = [&](size_t i) { out->append(s.substr(run, i - run)); };
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    const char* rep = nullptr;
    switch (ch) {
      case '\\': rep = "\\\\"; break;
      case '\n': rep = "\\n"; break;
      case '\r': rep = "\\r"; break;
      case '\t': rep = "\\t"; break;
      case '"': rep = "\\u0022"; break;
      case '\'': rep = "\\u0027"; break;
      case '`': rep = "\\u0060"; break;
      case '<': rep = "\\u003c"; break;
      case '>': rep = "\\u003e"; break;
      case '&': rep = "\\u0026"; break;
      case '/': rep = "\\/"; break;
      default: break;
    }
    if (rep != nullptr) {
      flush(i);
      out->append(rep);
      run = i + 1;
    } else if (ch < 0x20 || ch == 0x7f) {
      flush(i);
      out->append("\\u00");
      out->push_back(kHex[ch >> 4]);
      out->push_back(kHex[ch & 15]);
      run = i + 1;
    } else if (ch == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end a line in older JavaScript.
      flush(i);
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
      run = i + 1;
    }
  }
  flush(s.size());
}

void AppendJsonString(std::string_view s, std::string* out) {
  out->push_back('"');
  AppendJsStringBody(s, out);
  out->push_back('"');
}

void AppendCssStringBody(std::string_view s, std::string* out) {
  for (char c : s) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (IsAlnum(ch) || ch >= 0x80) {
      out->push_back(c);
    } else {
      // A hexadecimal escape ends with one blank, which CSS swallows.
      out->push_back('\\');
      if (ch >= 16) out->push_back(kHex[ch >> 4]);
      out->push_back(kHex[ch & 15]);
      out->push_back(' ');
    }
  }
}

bool ContainsCi(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k]) {
      ++k;
    }
    if (k == needle.size()) return true;
  }
  return false;
}

// Colours, lengths, percentages, keywords and lists of them; nothing that
// can open a string, a function, a comment, a block or a URL.
bool IsSafeCssValue(std::string_view s) {
  for (char c : s) {
    unsigned char ch = static_cast<unsigned char>(c);
    if (!(IsAlnum(ch) || ch == ' ' || ch == '#' || ch == '%' || ch == '.' || ch == ',' ||
          ch == '-' || ch == '_' || ch == '+')) {
      return false;
    }
  }
  return !ContainsCi(s, "expression") && !ContainsCi(s, "javascript") &&
         !ContainsCi(s, "vbscript") && !ContainsCi(s, "mozbinding");
}

bool IsSafeAttrName(std::string_view s) {
  if (s.empty()) return true;
  unsigned char first = static_cast<unsigned char>(s[0]);
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  for (char c : s) {
    if (!(IsAlnum(static_cast<unsigned char>(c)) || c == '-')) return false;
  }
  return ClassifyAttr(s) == AttrKind::kPlain;
}

// A URL with a scheme other than http, https or mailto. Whatever precedes
// the first ":" that comes before any "/", "?" or "#" is a scheme to the
// browser, once it has dropped blanks and control characters; anything not
// exactly one of the three names is refused.
bool HasUnsafeScheme(std::string_view url) {
  size_t pos = url.find_first_of(":/?#");
  if (pos == std::string_view::npos || url[pos] != ':') return false;
  std::string scheme(url.substr(0, pos));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// Percent-encodes what may not stand in a URL, keeping its structure.
void AppendUrlNormalized(std::string_view s, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (IsUnreserved(ch)) {
      out->push_back(static_cast<char>(ch));
      continue;
    }
    switch (ch) {
      case '!': case '#': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      case '[': case ']':
        out->push_back(static_cast<char>(ch));
        continue;
      case '%':
        if (i + 2 < s.size() && IsHexDigit(s[i + 1]) && IsHexDigit(s[i + 2])) {
          out->push_back('%');
          continue;
        }
        break;
      default:
        break;
    }
    AppendPercent(ch, out);
  }
}

void AppendSink(std::string_view s, Sink sink, std::string* out) {
  switch (sink) {
    case Sink::kText:
    case Sink::kRcdata:
    case Sink::kAttrQuoted: AppendHtmlEscaped(s, out); break;
    case Sink::kAttrUnquoted: AppendUnquotedEscaped(s, out); break;
    case Sink::kRaw: out->append(s); break;
    case Sink::kDrop: break;
  }
}

}  // namespace

Result<Escaper> EscaperFor(const Context& c) {
  auto js_filter = [&c]() -> Result<Filter> {
    switch (c.js) {
      case JsState::kCode: return Filter::kJsValue;
      case JsState::kDqString:
      case JsState::kSqString: return Filter::kJsString;
      default: return Status::Error("a value cannot be written in " + c.Describe());
    }
  };
  auto css_filter = [&c]() -> Result<Filter> {
    switch (c.css) {
      case CssState::kCode: return Filter::kCssValue;
      case CssState::kDqString:
      case CssState::kSqString: return Filter::kCssString;
      default: return Status::Error("a value cannot be written in " + c.Describe());
    }
  };
  switch (c.state) {
    case State::kText: return Escaper{Filter::kNone, Sink::kText};
    case State::kRcdata: return Escaper{Filter::kNone, Sink::kRcdata};
    case State::kComment: return Escaper{Filter::kNone, Sink::kDrop};
    case State::kTag:
    case State::kAfterAttrName: return Escaper{Filter::kAttrName, Sink::kRaw};
    case State::kTagName:
    case State::kAttrName:
      return Status::Error("a value cannot be written inside " + c.Describe());
    case State::kScript: {
      ASSIGN_OR_RETURN(Filter f, js_filter());
      return Escaper{f, Sink::kRaw};
    }
    case State::kStyle: {
      ASSIGN_OR_RETURN(Filter f, css_filter());
      return Escaper{f, Sink::kRaw};
    }
    case State::kBeforeValue:
    case State::kAttrValue: {
      Sink sink = (c.state == State::kBeforeValue || c.delim == Delim::kSpace)
                      ? Sink::kAttrUnquoted
                      : Sink::kAttrQuoted;
      switch (c.attr) {
        case AttrKind::kPlain: return Escaper{Filter::kNone, sink};
        case AttrKind::kUrl: {
          bool start = c.state == State::kBeforeValue || c.url_part == UrlPart::kStart;
          return Escaper{start ? Filter::kUrlStart : Filter::kUrlPart, sink};
        }
        case AttrKind::kScript: {
          if (c.state == State::kBeforeValue) return Escaper{Filter::kJsValue, sink};
          ASSIGN_OR_RETURN(Filter f, js_filter());
          return Escaper{f, sink};
        }
        case AttrKind::kStyle: {
          if (c.state == State::kBeforeValue) return Escaper{Filter::kCssValue, sink};
          ASSIGN_OR_RETURN(Filter f, css_filter());
          return Escaper{f, sink};
        }
        case AttrKind::kHtml:
          return Status::Error("a value cannot be written in an srcdoc attribute");
      }
    }
  }
  return Status::Error("a value cannot be written in " + c.Describe());
}

Context AfterValue(const Context& before) {
  Context c = before;
  switch (c.state) {
    case State::kTag:
    case State::kAfterAttrName:
      c.state = State::kAttrName;
      c.attr = AttrKind::kPlain;
      c.dynamic_attr_name = true;
      break;
    case State::kBeforeValue:
      c.state = State::kAttrValue;
      c.delim = Delim::kSpace;
      c.url_part = UrlPart::kRest;
      c.js = JsState::kCode;
      c.js_regexp_ok = false;
      c.css = CssState::kCode;
      break;
    case State::kAttrValue:
      if (c.attr == AttrKind::kUrl) c.url_part = UrlPart::kRest;
      if (c.attr == AttrKind::kScript && c.js == JsState::kCode) c.js_regexp_ok = false;
      break;
    case State::kScript:
      if (c.js == JsState::kCode) c.js_regexp_ok = false;
      break;
    default:
      break;
  }
  return c;
}

void AppendText(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull: break;
    case Value::Kind::kBool: out->append(v.as_bool() ? "true" : "false"); break;
    case Value::Kind::kInt: AppendInteger(v.as_int(), out); break;
    case Value::Kind::kUint: AppendInteger(v.as_uint(), out); break;
    case Value::Kind::kDouble: AppendDouble(v.as_double(), out); break;
    case Value::Kind::kString: out->append(v.as_string()); break;
    case Value::Kind::kHtml: out->append(v.as_html().text); break;
    case Value::Kind::kList:
    case Value::Kind::kMap: AppendJson(v, out); break;
  }
}

void AppendQueryEscaped(std::string_view s, std::string* out) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    if (kUnreserved[ch]) continue;
    out->append(s.data() + run, i - run);
    AppendPercent(ch, out);
    run = i + 1;
  }
  out->append(s.data() + run, s.size() - run);
}

void AppendJson(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kNull: out->append("null"); break;
    case Value::Kind::kBool: out->append(v.as_bool() ? "true" : "false"); break;
    case Value::Kind::kInt: AppendInteger(v.as_int(), out); break;
    case Value::Kind::kUint: AppendInteger(v.as_uint(), out); break;
    case Value::Kind::kDouble:
      if (std::isfinite(v.as_double())) {
        AppendDouble(v.as_double(), out);
      } else {
        out->append("null");
      }
      break;
    case Value::Kind::kString: AppendJsonString(v.as_string(), out); break;
    case Value::Kind::kHtml: AppendJsonString(v.as_html().text, out); break;
    case Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const Value& item : v.as_list()) {
        if (!first) out->push_back(',');
        first = false;
        AppendJson(item, out);
      }
      out->push_back(']');
      break;
    }
    case Value::Kind::kMap: {
      const ValueMap& m = v.as_map();
      out->push_back('{');
      for (size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out->push_back(',');
        AppendJsonString(m.key(i), out);
        out->push_back(':');
        AppendJson(m.value(i), out);
      }
      out->push_back('}');
      break;
    }
  }
}

namespace {

// Writes text `s` through the filter and sink of `e`. `v` is the value the
// text came from when it is not a string (for JSON), else nullptr.
void EmitFiltered(std::string_view s, const Value* v, Escaper e, std::string* out,
                  std::string* scratch) {
  if (e.filter == Filter::kNone) {
    AppendSink(s, e.sink, out);
    return;
  }
  std::string& filtered = *scratch;
  filtered.clear();
  switch (e.filter) {
    case Filter::kNone: break;
    case Filter::kUrlStart:
      if (HasUnsafeScheme(s)) {
        filtered.assign(kUnsafeUrlReplacement);
      } else {
        AppendUrlNormalized(s, &filtered);
      }
      break;
    case Filter::kUrlPart: AppendQueryEscaped(s, &filtered); break;
    case Filter::kJsValue:
      // Blanks keep the value from joining the tokens around it.
      filtered.push_back(' ');
      if (v != nullptr) {
        AppendJson(*v, &filtered);
      } else {
        AppendJsonString(s, &filtered);
      }
      filtered.push_back(' ');
      break;
    case Filter::kJsString: AppendJsStringBody(s, &filtered); break;
    case Filter::kCssValue: filtered.assign(IsSafeCssValue(s) ? s : kUnsafeReplacement); break;
    case Filter::kCssString: AppendCssStringBody(s, &filtered); break;
    case Filter::kAttrName: filtered.assign(IsSafeAttrName(s) ? s : kUnsafeReplacement); break;
  }
  AppendSink(filtered, e.sink, out);
}

}  // namespace

void EmitText(std::string_view s, Escaper e, std::string* out, std::string* scratch) {
  if (e.sink == Sink::kDrop) return;
  EmitFiltered(s, nullptr, e, out, scratch);
}

void Emit(const Value& v, Escaper e, std::string* out, std::string* scratch) {
  if (e.sink == Sink::kDrop) return;
  const Value::Kind kind = v.kind();
  // Integers are digits and a minus sign, safe as they are in text,
  // attribute values, URLs, CSS values and JavaScript strings.
  if ((kind == Value::Kind::kInt || kind == Value::Kind::kUint) &&
      (e.filter == Filter::kNone || e.filter == Filter::kUrlStart ||
       e.filter == Filter::kUrlPart || e.filter == Filter::kCssValue ||
       e.filter == Filter::kJsString)) {
    AppendText(v, out);
    return;
  }
  if (const std::string* s = v.text_or_null()) {
    if (e.filter == Filter::kNone) {
      // Trusted HTML goes into element text as it is.
      if (kind == Value::Kind::kHtml && e.sink == Sink::kText) {
        out->append(*s);
      } else {
        AppendSink(*s, e.sink, out);
      }
      return;
    }
    // A URL part is only unreserved characters and "%XX" escapes, which no
    // sink but the unquoted attribute (for the empty text) changes.
    if (e.filter == Filter::kUrlPart && e.sink != Sink::kAttrUnquoted) {
      AppendQueryEscaped(*s, out);
      return;
    }
    EmitFiltered(*s, nullptr, e, out, scratch);
    return;
  }
  std::string text;
  if (e.filter != Filter::kJsValue) AppendText(v, &text);
  EmitFiltered(text, &v, e, out, scratch);
}

}  // namespace tarnwick::view::internal
