// view::Value: the dynamic data that handlers hand to templates.
//
// A Value is one of null, bool, signed or unsigned 64-bit integer, double,
// string, trusted HTML, list of Values, or an ordered map from string keys to
// Values (keys keep their insertion order). A Value may also share a
// read-only Value owned elsewhere (Value::Shared), so data that every page
// carries (the site settings) is built once and referenced, not copied.
//
// Building page data:
//
//   view::Value page = view::Value::Map({
//       {"Title", title},
//       {"IsMobile", false},
//       {"Items", view::Value::List({...})},
//   });
//   page["CurrentUser"] = UserToValue(user);
//   page["Aobj"]["ContentFmt"] = view::Html{formatted};
//
// Strings are always escaped for their place in the page when a template
// inserts them; only view::Html goes in as it is, so wrap only text that is
// already safe HTML (output of the content formatter, markup the program
// built itself from escaped parts).
//
// Thread safety: a Value is an ordinary value type. Concurrent reads of one
// Value are safe; a Value shared with Shared() must not change afterwards.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnwick::view {

// Text that is trusted to be safe HTML. Inserted without escaping in element
// text; escaped as ordinary text anywhere else (attributes, scripts, URLs).
struct Html {
  std::string text;
};

class Value;

// Ordered string-keyed map. Lookups are linear, which is the fastest choice
// for records of a few dozen fields.
class ValueMap {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  ValueMap() = default;

  // Returns the value under `key`, or nullptr.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // The position of `key` (for key() and value()), or npos.
  size_t IndexOf(std::string_view key) const;
  // True when the key at position `i` is `key`. Requires: i < size().
  bool KeyIs(size_t i, std::string_view key) const;
  // Sets `key` to `value`, replacing an existing entry in place or appending.
  void Set(std::string_view key, Value value);
  // The value under `key`, appended as null when absent.
  Value& operator[](std::string_view key);

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const std::string& key(size_t i) const { return keys_[i]; }
  const Value& value(size_t i) const;
  Value& value(size_t i);
  void reserve(size_t n);

 private:
  std::vector<std::string> keys_;
  std::vector<Value> values_;
};

class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString, kHtml, kList, kMap };
  using ListType = std::vector<Value>;
  using MapType = ValueMap;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}  // NOLINT
  Value(double d) : v_(d) {}                    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Html h) : v_(std::move(h)) {}           // NOLINT
  Value(ListType l) : v_(std::move(l)) {}       // NOLINT
  Value(ValueMap m) : v_(std::move(m)) {}       // NOLINT

  // A list of the given items.
  static Value List(std::initializer_list<Value> items = {});
  // A map with the given entries in the given order (a repeated key keeps
  // its first place and its last value).
  static Value Map(std::initializer_list<std::pair<std::string_view, Value>> entries = {});
  // A value that reads through to `target`. Requires: target not null and
  // never changed afterwards. Shares ownership.
  static Value Shared(std::shared_ptr<const Value> target);

  // The kind of the value (of the target, for shared values).
  Kind kind() const { return static_cast<Kind>(Target().v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // Accessors. Each requires the matching kind().
  bool as_bool() const { return std::get<bool>(Target().v_); }
  int64_t as_int() const { return std::get<int64_t>(Target().v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(Target().v_); }
  double as_double() const { return std::get<double>(Target().v_); }
  const std::string& as_string() const { return std::get<std::string>(Target().v_); }
  const Html& as_html() const { return std::get<Html>(Target().v_); }
  const ListType& as_list() const { return std::get<ListType>(Target().v_); }
  const ValueMap& as_map() const { return std::get<ValueMap>(Target().v_); }

  // Mutable access for building. A null value becomes an empty list or map
  // first. Requires: the value is of that kind or null, and not shared.
  ListType& list();
  ValueMap& map();
  // Appends to a list (a null value becomes a list).
  void Push(Value item) { list().push_back(std::move(item)); }
  // map()[key]: the entry, appended as null when absent.
  Value& operator[](std::string_view key) { return map()[key]; }

  // Field lookup on a map; nullptr when this is not a map or has no such key.
  const Value* Find(std::string_view key) const;

  // The map of a map value, or nullptr for any other kind.
  const ValueMap* map_or_null() const { return std::get_if<ValueMap>(&Target().v_); }
  // The text of a string or trusted-HTML value, or nullptr for any other
  // kind.
  const std::string* text_or_null() const;

  // Truth as templates see it: false for null, false, zero, empty text,
  // empty list and empty map.
  bool Truthy() const;

 private:
  // The alternatives in the order of Kind, so that kind() is the index.
  using Variant = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Html,
                               ListType, ValueMap, std::shared_ptr<const Value>>;
  static constexpr size_t kSharedIndex = 9;

  const Value& Target() const {
    return v_.index() == kSharedIndex ? **std::get_if<kSharedIndex>(&v_) : *this;
  }

  Variant v_;
};

namespace internal {
// Byte equality for short keys, without a library call: whole words, the
// last one overlapping the one before where the length is not a multiple.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  if (n >= 2) {
    return a[0] == b[0] && a[1] == b[1] && a[n - 1] == b[n - 1];
  }
  return n == 0 || a[0] == b[0];
}
}  // namespace internal

inline const Value& ValueMap::value(size_t i) const { return values_[i]; }
inline Value& ValueMap::value(size_t i) { return values_[i]; }

inline bool ValueMap::KeyIs(size_t i, std::string_view key) const {
  const std::string& k = keys_[i];
  return k.size() == key.size() && internal::SameBytes(k.data(), key.data(), key.size());
}

inline size_t ValueMap::IndexOf(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (KeyIs(i, key)) return i;
  }
  return npos;
}

inline const Value* ValueMap::Find(std::string_view key) const {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &values_[i];
}

inline Value* ValueMap::Find(std::string_view key) {
  size_t i = IndexOf(key);
  return i == npos ? nullptr : &values_[i];
}

inline const Value* Value::Find(std::string_view key) const {
  const ValueMap* m = map_or_null();
  return m != nullptr ? m->Find(key) : nullptr;
}

inline const std::string* Value::text_or_null() const {
  const Value& t = Target();
  if (const auto* s = std::get_if<std::string>(&t.v_)) return s;
  if (const auto* h = std::get_if<Html>(&t.v_)) return &h->text;
  return nullptr;
}

}  // namespace tarnwick::view
