// The configuration file reader.
//
// An Engine holds the decoded root of one YAML document: a map from string
// key to Value, where a Value is a string, a whole number, a real number, a
// boolean, null, a list or again such a map. Plain scalars are resolved by the
// YAML core schema (true/True/TRUE, decimal/0x/0o integers, .inf, .nan, null,
// ~ ...); every quoted or block scalar is a string. Settings records (see
// FieldTable below) are filled from a section of the tree by exact,
// case-sensitive field name, taking a value only when its type equals the
// field's type.
//
// Thread safety: an Engine is not modified after Load; any number of threads
// may call its const methods at once. Load must not run concurrently with
// anything else on the same Engine.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/status.h"

namespace tarnwick::config {

class Value;
// Only entries whose key is a string are kept; nothing can look the others up.
using Map = std::map<std::string, Value, std::less<>>;
using List = std::vector<Value>;

// One node of the generic tree. Copies are cheap: lists and maps are shared
// and immutable once built.
class Value {
 public:
  enum class Kind { kNull, kString, kInt, kFloat, kBool, kList, kMap };

  Value() = default;  // null
  static Value String(std::string s) { return Value(Rep(std::move(s))); }
  static Value Int(int64_t i) { return Value(Rep(i)); }
  static Value Float(double d) { return Value(Rep(d)); }
  static Value Bool(bool b) { return Value(Rep(b)); }
  static Value OfList(List list) {
    return Value(Rep(std::make_shared<const List>(std::move(list))));
  }
  static Value OfMap(Map map) {
    return Value(Rep(std::make_shared<const Map>(std::move(map))));
  }

  Kind kind() const { return static_cast<Kind>(rep_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }

  // Each accessor requires the matching kind.
  const std::string& string() const { return std::get<std::string>(rep_); }
  int64_t int_value() const { return std::get<int64_t>(rep_); }
  double float_value() const { return std::get<double>(rep_); }
  bool bool_value() const { return std::get<bool>(rep_); }
  const List& list() const { return *std::get<std::shared_ptr<const List>>(rep_); }
  const Map& map() const { return *std::get<std::shared_ptr<const Map>>(rep_); }

 private:
  // Alternative order matches Kind.
  using Rep = std::variant<std::monostate, std::string, int64_t, double, bool,
                           std::shared_ptr<const List>, std::shared_ptr<const Map>>;
  explicit Value(Rep rep) : rep_(std::move(rep)) {}
  Rep rep_;
};

// Decodes one YAML document into a Value (the first document when there are
// several; null for an empty text). Errors: the YAML parser's message, or
// "yaml too deep" / "yaml too large" beyond kMaxYamlDepth / kMaxYamlNodes.
Result<Value> ParseYaml(std::string_view text);

// Bounds on a decoded document, so that nested or alias-expanded input cannot
// exhaust the stack or memory.
inline constexpr int kMaxYamlDepth = 64;
inline constexpr int64_t kMaxYamlNodes = 100'000;

// ---- Settings records --------------------------------------------------

class RecordRef;
// Where one field of one record object lives. A nested record is a RecordRef.
using FieldRef = std::variant<std::string*, int64_t*, bool*, double*, RecordRef>;

// A borrowed, type-erased view of a settings record. A record type T makes
// itself fillable by declaring
//   static const config::FieldTable<T>& ConfigFields();
// The record must outlive the RecordRef.
class RecordRef {
 public:
  template <typename T>
    requires(!std::is_same_v<std::remove_cv_t<T>, RecordRef>)
  explicit RecordRef(T& record) : record_(&record), find_(&FindIn<T>) {}

  // Looks up the field named exactly `name`. Returns nullopt when the record
  // has no such field; otherwise the field, with *settable telling whether it
  // may be written from a configuration file.
  std::optional<FieldRef> Find(std::string_view name, bool* settable) const {
    return find_(record_, name, settable);
  }

 private:
  template <typename T>
  static std::optional<FieldRef> FindIn(void* record, std::string_view name, bool* settable) {
    return T::ConfigFields().Find(*static_cast<T*>(record), name, settable);
  }

  void* record_;
  std::optional<FieldRef> (*find_)(void*, std::string_view, bool*);
};

// The field table of a settings record T: field name -> typed member.
// Built once per record type (a function-local static), read-only after.
template <typename T>
class FieldTable {
 public:
  using Member = std::variant<std::string T::*, int64_t T::*, bool T::*, double T::*,
                              std::function<RecordRef(T&)>>;
  struct Field {
    std::string name;
    Member member;
    // False for fields that only the program itself fills in.
    bool settable = true;
  };

  explicit FieldTable(std::vector<Field> fields) {
    for (auto& f : fields) fields_.emplace(f.name, std::move(f));
  }

  std::optional<FieldRef> Find(T& record, std::string_view name, bool* settable) const {
    auto it = fields_.find(name);
    if (it == fields_.end()) return std::nullopt;
    *settable = it->second.settable;
    return std::visit(
        [&record](const auto& m) -> FieldRef {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, std::function<RecordRef(T&)>>) {
            return m(record);
          } else {
            return &(record.*m);
          }
        },
        it->second.member);
  }

 private:
  std::map<std::string, Field, std::less<>> fields_;
};

// The Member of a field that is itself a settings record U.
template <typename T, typename U>
std::function<RecordRef(T&)> NestedRecord(U T::*member) {
  return [member](T& record) { return RecordRef(record.*member); };
}

// ---- The reader ----------------------------------------------------------

// Error texts of setField.
inline constexpr std::string_view kErrNoSuchField = "No such field: %s in obj";
inline constexpr std::string_view kErrCannotSet = "Cannot set %s field value";
inline constexpr std::string_view kErrTypeMismatch = "Provided value type didn't match obj field type";

class Engine {
 public:
  Engine() = default;

  // Reads the file at `path` and merges its top-level entries into the map.
  // Only paths ending in ".yml" or ".yaml" are read. Errors (the map is left
  // unchanged): "Can not load " + path + " config" for another file type;
  // "open " + path + ": " + the system's error text when the file cannot be
  // read; "Can not parse " + path + " config" when it is not YAML or its
  // root is not a map.
  Status Load(const std::string& path);

  // "yaml" when the last "."-separated piece of `path` is exactly "yml" or
  // "yaml" (a path without "." is judged whole); "" otherwise.
  static std::string guessFileType(std::string_view path);

  // The value at the "."-separated `name` ("Main", "Main.HttpPort"), or
  // nullopt when a piece is missing or an inner piece is not a map.
  std::optional<Value> Get(std::string_view name) const;

  // Conversions of Get(name); each returns the zero value when there is none.
  // String: strings as they are; numbers and booleans as decimal or
  // true/false text; other kinds "".
  std::string GetString(std::string_view name) const;
  // Int: reals truncated toward zero (saturating; NaN gives 0); booleans 1/0;
  // strings parsed as signed decimal (0 when not one, clamped to the 64-bit
  // range).
  int64_t GetInt(std::string_view name) const;
  // Bool: numbers true when not zero; strings true for "1", "t", "T", "TRUE",
  // "true", "True".
  bool GetBool(std::string_view name) const;
  // Float64: whole numbers converted; booleans 1/0; strings parsed as reals
  // (0 when not one, an infinity of its sign beyond the range).
  double GetFloat64(std::string_view name) const;

  // Fills `record` from the value at `name`: from a map, every entry by
  // setField (errors of single entries are dropped); from a string, setField
  // with `name` itself as the field name. No value: `record` is unchanged.
  // Returns `record`.
  template <typename T>
  T& GetStruct(std::string_view name, T& record) const {
    GetStruct(name, RecordRef(record));
    return record;
  }
  void GetStruct(std::string_view name, RecordRef record) const;

  // Sets the field named exactly `field` of `record` to `value`. A nested
  // record takes a map entry by entry (recursively; the first failing entry's
  // error is returned after all entries were tried). Errors: kErrNoSuchField,
  // kErrCannotSet (with the name in place of %s), kErrTypeMismatch when the
  // value's kind is not the field's type (whole number -> int64_t, real ->
  // double, boolean -> bool, string -> std::string, map -> record).
  static Status setField(RecordRef record, std::string_view field, const Value& value);

  // The whole decoded tree.
  const Map& data() const { return data_; }

 private:
  Status loadFromYaml(const std::string& path, std::string_view text);

  Map data_;
};

// A reader loaded from `path`; a missing or broken file gives an empty reader
// (the error of Load is dropped).
Engine LoadConfig(const std::string& path);

}  // namespace tarnwick::config
