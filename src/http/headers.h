// Headers: the header fields of one HTTP request or response.
//
// An ordered list of (name, value) fields. Names compare case-insensitively;
// a name may occur several times (Add) and keeps the spelling it was added
// with. Values are stored as given; the server replaces CR, LF and NUL in
// values with blanks when it writes them out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::http {

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // Appends a field, keeping any existing fields of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field named `name` with one field holding `value`.
  void Set(std::string name, std::string value);
  // Removes every field named `name`.
  void Del(std::string_view name);

  // The value of the first field named `name`, or "" when there is none.
  // The view is valid until the Headers are next modified.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The values of all fields named `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace tarnwick::http
