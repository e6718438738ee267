#include "view/value.h"

#include <cassert>

namespace tarnwick::view {

namespace {

// Field names are short and mostly differ in length or first letter; test
// those before comparing the bytes.
bool SameKey(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || (a[0] == b[0] && a.compare(b) == 0));
}

}  // namespace

const Value* ValueMap::Find(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (SameKey(keys_[i], key)) return &values_[i];
  }
  return nullptr;
}

Value* ValueMap::Find(std::string_view key) {
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (SameKey(keys_[i], key)) return &values_[i];
  }
  return nullptr;
}

void ValueMap::Set(std::string_view key, Value value) {
  if (Value* existing = Find(key)) {
    *existing = std::move(value);
    return;
  }
  keys_.emplace_back(key);
  values_.push_back(std::move(value));
}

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

Value Value::Shared(std::shared_ptr<const Value> target) {
  assert(target != nullptr);
  Value v;
  if (target == nullptr) return v;
  // A shared value of a shared value reads through to the final target.
  if (const auto* inner = std::get_if<std::shared_ptr<const Value>>(&target->v_)) {
    v.v_ = *inner;
  } else {
    v.v_ = std::move(target);
  }
  return v;
}

const Value& Value::Target() const {
  if (const auto* shared = std::get_if<std::shared_ptr<const Value>>(&v_)) return **shared;
  return *this;
}

Value::Kind Value::kind() const {
  switch (Target().v_.index()) {
    case 0: return Kind::kNull;
    case 1: return Kind::kBool;
    case 2: return Kind::kInt;
    case 3: return Kind::kUint;
    case 4: return Kind::kDouble;
    case 5: return Kind::kString;
    case 6: return Kind::kHtml;
    case 7: return Kind::kList;
    case 8: return Kind::kMap;
  }
  return Kind::kNull;
}

Value::ListType& Value::list() {
  assert(!std::holds_alternative<std::shared_ptr<const Value>>(v_));
  if (!std::holds_alternative<ListType>(v_)) v_ = ListType();
  return std::get<ListType>(v_);
}

ValueMap& Value::map() {
  assert(!std::holds_alternative<std::shared_ptr<const Value>>(v_));
  if (!std::holds_alternative<ValueMap>(v_)) v_ = ValueMap();
  return std::get<ValueMap>(v_);
}

const Value* Value::Find(std::string_view key) const {
  const Value& t = Target();
  if (const auto* m = std::get_if<ValueMap>(&t.v_)) return m->Find(key);
  return nullptr;
}

bool Value::Truthy() const {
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
  return false;
}

}  // namespace tarnwick::view
