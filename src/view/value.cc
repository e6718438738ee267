/*
 * Implements the parts of Value and ValueMap that build and reshape data. A ValueMap keeps keys
 * and values in two parallel vectors in insertion order and finds a key through Find, so setting
 * an existing key overwrites it in place while a new key is appended to both vectors. A shared
 * Value holds a const target behind a shared_ptr and is read through Target(). list() and map()
 * reshape a value in place and assert it is not shared. Truthy makes zero, empty and null values
 * false.
 */
#include "view/value.h"

#include <cassert>
#include <type_traits>

namespace tarnwick::view {

// Map() relies on this: a key given twice in one initializer list keeps its first position and
// takes the later value.
void ValueMap::Set(std::string_view key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  keys_.emplace_back(key);
  values_.push_back(std::move(value));
}

// A new key appends to values_, which may reallocate it, so a reference returned by an earlier
// call may no longer be valid after a new key is added.
Value& ValueMap::operator[](std::string_view key) {
  if (Value* existing = Find(key)) return *existing;
  keys_.emplace_back(key);
  values_.emplace_back();
  return values_.back();
}

void ValueMap::reserve(size_t n) {
  keys_.reserve(n);
  values_.reserve(n);
}

Value Value::List(std::initializer_list<Value> items) { return Value(ListType(items)); }

Value Value::Map(std::initializer_list<std::pair<std::string_view, Value>> entries) {
  ValueMap m;
  m.reserve(entries.size());
  for (const auto& [key, value] : entries) m.Set(key, value);
  return Value(std::move(m));
}

// Where assert is compiled out, a null target gives a null Value.
Value Value::Shared(std::shared_ptr<const Value> target) {
  assert(target != nullptr);
  Value v;
  if (target == nullptr) return v;
  // A shared value of a shared value reads through to the final target.
  if (const auto* inner = std::get_if<std::shared_ptr<const Value>>(&target->v_)) {
    v.v_ = *inner;
  } else {
    // The target is stored as given, so the Value shares ownership of it.
    v.v_ = std::move(target);
  }
  return v;
}

// Any other kind, a scalar included, is replaced by an empty list and its old content is lost.
Value::ListType& Value::list() {
  assert(!std::holds_alternative<std::shared_ptr<const Value>>(v_));
  if (!std::holds_alternative<ListType>(v_)) v_ = ListType();
  return std::get<ListType>(v_);
}

// As with list(), a value of another kind is replaced, here by an empty map.
ValueMap& Value::map() {
  assert(!std::holds_alternative<std::shared_ptr<const Value>>(v_));
  if (!std::holds_alternative<ValueMap>(v_)) v_ = ValueMap();
  return std::get<ValueMap>(v_);
}

bool Value::Truthy() const {
  // kind() is the index of the alternative.
  static_assert(
      std::is_same_v<std::variant_alternative_t<size_t(Kind::kNull), Variant>, std::monostate>);
  static_assert(std::is_same_v<std::variant_alternative_t<size_t(Kind::kUint), Variant>, uint64_t>);
  static_assert(std::is_same_v<std::variant_alternative_t<size_t(Kind::kHtml), Variant>, Html>);
  static_assert(std::is_same_v<std::variant_alternative_t<size_t(Kind::kMap), Variant>, ValueMap>);
  static_assert(std::is_same_v<std::variant_alternative_t<kSharedIndex, Variant>,
                               std::shared_ptr<const Value>>);
  // Each case reads t, the target, so a shared value is judged by what it points at.
  const Value& t = Target();
  switch (kind()) {
    case Kind::kNull: return false;
    case Kind::kBool: return std::get<bool>(t.v_);
    case Kind::kInt: return std::get<int64_t>(t.v_) != 0;
    case Kind::kUint: return std::get<uint64_t>(t.v_) != 0;
    case Kind::kDouble: return std::get<double>(t.v_) != 0;
    case Kind::kString: return !std::get<std::string>(t.v_).empty();
    case Kind::kHtml: return !std::get<Html>(t.v_).text.empty();
    case Kind::kList: return !std::get<ListType>(t.v_).empty();
    case Kind::kMap: return !std::get<ValueMap>(t.v_).empty();
  }
  // Reached only for a kind not listed in the switch.
  return false;
}

}  // namespace tarnwick::view
