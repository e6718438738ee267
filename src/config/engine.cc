/*
 * Loads YAML configuration into a tree of Value and answers typed, dot-separated lookups on it.
 * ParseYaml walks the yaml-cpp document through Converter, which caps depth and node count and
 * resolves untagged scalars by the YAML core schema through ResolvePlain and its number parsers.
 * Engine::Load reads a .yml or .yaml file whole and merges its top-level map into data_, so
 * successive loads layer over one another, and Get walks data_ one dotted piece at a time. The
 * Get* accessors coerce whatever kind they find into the requested type and fall back to zero
 * values. GetStruct and setField copy values into a record and insist on exact kinds.
 */
#include "config/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <yaml-cpp/yaml.h>

namespace tarnwick::config {

namespace {

constexpr std::string_view kTagString = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// Only bases 8 and 10 are checked exactly; any other base accepts hexadecimal digits. An empty
// string is never digits, so a bare "0x" or "-" is rejected here.
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 8    ? (c >= '0' && c <= '7')
              : base == 10 ? (c >= '0' && c <= '9')
                           : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

// Parses s (digits with an optional sign, no blanks) as a signed 64-bit
// integer. Returns false when it is not one; *out is then untouched.
// Out-of-range numbers set *overflow and give the nearest limit.
bool ParseSignedDecimal(std::string_view s, int64_t* out, bool* overflow) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (!IsDigits(s, 10)) return false;
  uint64_t magnitude = 0;
  // The negative limit is one larger than the positive one, because -2^63 fits in int64_t while
  // +2^63 does not.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  *overflow = false;
  for (char c : s) {
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests magnitude*10+digit > limit without overflowing uint64_t. For "-9223372036854775808",
    // the last step has magnitude 922337203685477580 and (2^63-8)/10 equals that value, so it
    // passes and gives the int64_t minimum with no overflow.
    if (magnitude > (limit - digit) / 10) {
      *overflow = true;
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  // The magnitude 2^63 is only reachable when the number is negative, and negating it as int64_t
  // would overflow, so it maps straight to the minimum.
  if (negative) {
    *out = magnitude == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                             : -static_cast<int64_t>(magnitude);
  } else {
    *out = static_cast<int64_t>(magnitude);
  }
  return true;
}

// Parses the whole of s as a real number (decimal or hexadecimal notation,
// "inf", "infinity", "nan"); beyond the range gives an infinity of its sign.
bool ParseReal(std::string_view s, double* out) {
  // Leading blanks are refused by hand because strtod would skip them, and the end-pointer check
  // refuses trailing text, so " 1" and "1 " both fail.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  std::string copy(s);
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return false;
  *out = d;  // strtod gives +-HUGE_VAL on overflow and 0 or a denormal on underflow
  return true;
}

// The core-schema float forms: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsCoreFloat(std::string_view s) {
  // Examples: "1." and ".5" are accepted, while ".", "1e" and "e5" are not. A leading sign is
  // allowed on both the number and the exponent.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Resolves a plain scalar by the YAML core schema.
Value ResolvePlain(const std::string& s) {
  // The empty plain scalar (for example "key:" with no value) resolves to null, just as "~" and
  // the three spellings of null do.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);

  std::string_view v = s;
  // Only lower-case "0x" and "0o" prefixes with at least one digit after them are numbers. For
  // example, "0x1F" gives 31, "0o17" gives 15, and "0x" alone falls through and stays a string.
  if (v.size() > 2 && (v.substr(0, 2) == "0x" || v.substr(0, 2) == "0o")) {
    int base = v[1] == 'x' ? 16 : 8;
    std::string_view digits = v.substr(2);
    if (IsDigits(digits, base)) {
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
      if (ec == std::errc() && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Value::Int(static_cast<int64_t>(n));
      }
      return Value::String(s);  // too large for a whole number
    }
  }
  int64_t i = 0;
  bool overflow = false;
  // A decimal integer beyond int64_t becomes a float rather than a string, so
  // "9223372036854775808" yields about 9.223372036854776e18.
  if (ParseSignedDecimal(v, &i, &overflow)) {
    if (!overflow) return Value::Int(i);
    double d = 0;
    ParseReal(v, &d);
    return Value::Float(d);
  }
  // Only core-schema shapes reach strtod, so its hexadecimal floats and "inf" or "nan" spellings
  // stay strings here, even though ParseReal itself would accept them.
  if (IsCoreFloat(v)) {
    double d = 0;
    if (ParseReal(v, &d)) return Value::Float(d);
  }
  std::string_view unsigned_v = v;
  bool negative = false;
  if (!unsigned_v.empty() && (unsigned_v[0] == '+' || unsigned_v[0] == '-')) {
    negative = unsigned_v[0] == '-';
    unsigned_v.remove_prefix(1);
  }
  if (unsigned_v == ".inf" || unsigned_v == ".Inf" || unsigned_v == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value::Float(negative ? -inf : inf);
  }
  // The comparison uses v, which still has its sign, so only the unsigned ".nan" spellings give
  // NaN, while ".inf" takes a sign.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") {
    return Value::Float(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::String(s);
}

class Converter {
 public:
  // nodes_ counts every node across the whole document, not per branch, so a wide but shallow file
  // still hits kMaxYamlNodes. The depth check runs before the count, so a node that is too deep is
  // not counted.
  Result<Value> Convert(const YAML::Node& node, int depth) {
    if (depth > kMaxYamlDepth) return Status::Error("yaml too deep");
    if (++nodes_ > kMaxYamlNodes) return Status::Error("yaml too large");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        return Scalar(node);
      case YAML::NodeType::Sequence: {
        List list;
        for (const auto& item : node) {
          ASSIGN_OR_RETURN(Value v, Convert(item, depth + 1));
          list.push_back(std::move(v));
        }
        return Value::OfList(std::move(list));
      }
      case YAML::NodeType::Map: {
        Map map;
        for (const auto& entry : node) {
          // Keys are resolved like any scalar, so a key such as 8080, true or null becomes a
          // non-string Value and its entry is dropped. A repeated key keeps the value of its last
          // occurrence.
          ASSIGN_OR_RETURN(Value key, Convert(entry.first, depth + 1));
          ASSIGN_OR_RETURN(Value value, Convert(entry.second, depth + 1));
          if (key.is_string()) map.insert_or_assign(key.string(), std::move(value));
        }
        return Value::OfMap(std::move(map));
      }
    }
    return Value();
  }

 private:
  static Result<Value> Scalar(const YAML::Node& node) {
    const std::string& tag = node.Tag();
    const std::string& text = node.Scalar();
    // yaml-cpp tags untagged plain scalars "?" and quoted ones "!", so only unquoted text is
    // resolved, and "'123'" stays the string 123.
    if (tag == "?") return ResolvePlain(text);
    if (tag == "!" || tag == kTagString) return Value::String(text);
    if (tag == kTagInt || tag == kTagFloat || tag == kTagBool || tag == kTagNull) {
      Value v = ResolvePlain(text);
      bool fits = (tag == kTagInt && v.is_int()) || (tag == kTagBool && v.is_bool()) ||
                  (tag == kTagNull && v.is_null());
      // A float tag also takes whole numbers: "!!float 3" resolves to Int 3 and is widened to 3.0.
      // "!!int 3.5" resolves to a float and is refused.
      if (tag == kTagFloat) {
        if (v.is_int()) v = Value::Float(static_cast<double>(v.int_value()));
        fits = v.is_float();
      }
      if (!fits) return Status::Error("cannot decode " + text + " as " + tag);
      return v;
    }
    return Value::String(text);  // a local tag: keep the text
  }

  int64_t nodes_ = 0;
};

// Go-style %v text of a real: shortest round-trip digits, exponent form
// below 1e-4 and from 1e21 on.
std::string FormatReal(double d) {
  // The NaN and infinity spellings are handled first because to_chars would write them in its own
  // lower-case form.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // The exponent is read from the scientific text. For example, 1e21 gives "1e+21", 1e-5 gives
  // "1e-05", 0.0001 (exponent -4) gives "0.0001", and 0 (written "0e+00") gives "0".
  if (exp < -4 || exp >= 21) {
    // to_chars writes e+05; keep at least two exponent digits as it does.
    return sci;
  }
  // The fixed form also uses the shortest round-trip digits, so 123.5 prints as "123.5" with no
  // padding zeros.
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fend);
}

int64_t TruncateToInt(double d) {
  if (std::isnan(d)) return 0;
  // 9223372036854775808.0 is exactly 2^63, the first double above int64_t's range. -2^63 itself is
  // representable and casts exactly, which is why the lower test is a strict less-than.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string FormatError(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  // Only the first "%s" is replaced, and a pattern without one is returned as it is.
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, name);
  return out;
}

}  // namespace

Result<Value> ParseYaml(std::string_view text) {
  // yaml-cpp reports malformed input by throwing, and the exception text becomes the error Status.
  // Empty text loads as a null node and gives a null Value.
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Converter converter;
    return converter.Convert(root, 0);
  } catch (const std::exception& e) {
    return Status::Error(e.what());
  }
}

Status Engine::Load(const std::string& path) {
  // The extension check is case-sensitive, so "app.YAML" is refused before any file access.
  if (guessFileType(path) != "yaml") return Status::Error("Can not load " + path + " config");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::string bytes;
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not treated as an error, and the file is read to
    // end-of-file with no size cap.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return Status::Error(err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return loadFromYaml(path, bytes);
}

Status Engine::loadFromYaml(const std::string& path, std::string_view text) {
  Result<Value> root = ParseYaml(text);
  // An empty document (null root) loads successfully and changes nothing. A list or scalar root is
  // refused, and the parser's own message is replaced by a generic one.
  if (!root.ok() || !(root->is_map() || root->is_null())) {
    return Status::Error("Can not parse " + path + " config");
  }
  if (root->is_map()) {
    // insert_or_assign replaces each top-level key's whole value. A second file that defines
    // "server" therefore replaces the earlier "server" map rather than merging into it.
    for (const auto& [key, value] : root->map()) data_.insert_or_assign(key, value);
  }
  return Status::OK();
}

std::string Engine::guessFileType(std::string_view path) {
  size_t dot = path.rfind('.');
  // With no dot, the whole path is taken as the extension, so a file named just "yaml" counts as
  // YAML.
  std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return last == "yml" || last == "yaml" ? "yaml" : "";
}

std::optional<Value> Engine::Get(std::string_view name) const {
  const Map* current = &data_;
  while (true) {
    size_t dot = name.find('.');
    std::string_view piece = name.substr(0, dot);
    // current becomes null when a middle piece names a non-map. For example, with "a: 1", looking
    // up "a.b" finds "a", sets current to null, and then returns nullopt on the next pass.
    if (current == nullptr) return std::nullopt;
    auto it = current->find(piece);
    if (it == current->end()) return std::nullopt;
    // The found Value is returned as a copy, so a lookup of a map copies the whole subtree.
    if (dot == std::string_view::npos) return it->second;
    current = it->second.is_map() ? &it->second.map() : nullptr;
    name.remove_prefix(dot + 1);
  }
}

std::string Engine::GetString(std::string_view name) const {
  std::optional<Value> v = Get(name);
  if (!v) return "";
  switch (v->kind()) {
    case Value::Kind::kString:
      return v->string();
    case Value::Kind::kInt:
      return std::to_string(v->int_value());
    case Value::Kind::kFloat:
      return FormatReal(v->float_value());
    case Value::Kind::kBool:
      return v->bool_value() ? "true" : "false";
    default:
      // Null, list and map values read as the empty string, the same as a missing name.
      return "";
  }
}

int64_t Engine::GetInt(std::string_view name) const {
  std::optional<Value> v = Get(name);
  if (!v) return 0;
  switch (v->kind()) {
    case Value::Kind::kInt:
      return v->int_value();
    case Value::Kind::kFloat:
      return TruncateToInt(v->float_value());
    case Value::Kind::kBool:
      return v->bool_value() ? 1 : 0;
    case Value::Kind::kString: {
      int64_t i = 0;
      bool overflow = false;
      // A string must be a plain decimal integer. "12" gives 12 and "1.5" gives 0, while an
      // out-of-range string gives the nearest int64_t limit because ParseSignedDecimal still
      // returns true.
      return ParseSignedDecimal(v->string(), &i, &overflow) ? i : 0;
    }
    default:
      return 0;
  }
}

bool Engine::GetBool(std::string_view name) const {
  std::optional<Value> v = Get(name);
  if (!v) return false;
  switch (v->kind()) {
    case Value::Kind::kBool:
      return v->bool_value();
    case Value::Kind::kInt:
      return v->int_value() != 0;
    case Value::Kind::kFloat:
      return v->float_value() != 0;
    case Value::Kind::kString: {
      const std::string& s = v->string();
      // Any other spelling, including "yes" or "on", reads as false.
      return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
    }
    default:
      return false;
  }
}

double Engine::GetFloat64(std::string_view name) const {
  std::optional<Value> v = Get(name);
  if (!v) return 0;
  switch (v->kind()) {
    case Value::Kind::kFloat:
      return v->float_value();
    case Value::Kind::kInt:
      return static_cast<double>(v->int_value());
    case Value::Kind::kBool:
      return v->bool_value() ? 1 : 0;
    case Value::Kind::kString: {
      double d = 0;
      // Strings go through strtod without the core-schema shape check, so "0x1p3" reads as 8 and
      // "inf" as infinity, while " 1" reads as 0.
      return ParseReal(v->string(), &d) ? d : 0;
    }
    default:
      return 0;
  }
}

void Engine::GetStruct(std::string_view name, RecordRef record) const {
  std::optional<Value> v = Get(name);
  if (!v) return;
  if (v->is_map()) {
    // Each entry is applied on its own and errors are dropped, so unknown or mistyped keys are
    // skipped while the rest are still set.
    for (const auto& [key, value] : v->map()) setField(record, key, value).IgnoreError();
  } else if (v->is_string()) {
    // A string value is written to the record field named by the whole `name`, dots included.
    setField(record, name, *v).IgnoreError();
  }
}

Status Engine::setField(RecordRef record, std::string_view field, const Value& value) {
  bool settable = true;
  std::optional<FieldRef> ref = record.Find(field, &settable);
  if (!ref) return Status::Error(FormatError(kErrNoSuchField, field));
  if (!settable) return Status::Error(FormatError(kErrCannotSet, field));
  return std::visit(
      [&value](auto target) -> Status {
        using T = decltype(target);
        // A nested record takes a map entry by entry. Every entry is attempted, and the first
        // failure is the one reported.
        if constexpr (std::is_same_v<T, RecordRef>) {
          if (!value.is_map()) return Status::Error(kErrTypeMismatch);
          Status first;
          for (const auto& [key, inner] : value.map()) {
            Status st = setField(target, key, inner);
            if (!st.ok() && first.ok()) first = st;
          }
          return first;
        } else if constexpr (std::is_same_v<T, std::string*>) {
          if (!value.is_string()) return Status::Error(kErrTypeMismatch);
          *target = value.string();
        } else if constexpr (std::is_same_v<T, int64_t*>) {
          if (!value.is_int()) return Status::Error(kErrTypeMismatch);
          *target = value.int_value();
        } else if constexpr (std::is_same_v<T, bool*>) {
          if (!value.is_bool()) return Status::Error(kErrTypeMismatch);
          *target = value.bool_value();
        } else {
          // Every remaining alternative of FieldRef is filled from a float only. An int value is
          // not widened here, unlike in GetFloat64.
          if (!value.is_float()) return Status::Error(kErrTypeMismatch);
          *target = value.float_value();
        }
        return Status::OK();
      },
      *ref);
}

Engine LoadConfig(const std::string& path) {
  Engine engine;
  // A missing, unreadable or malformed file is silently ignored, and the engine is returned with
  // whatever it holds, so every getter then gives its zero value.
  engine.Load(path).IgnoreError();
  return engine;
}

}  // namespace tarnwick::config
