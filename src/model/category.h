// Categories ("nodes"): the reduced view CategoryMini that side lists and
// forms use, decoded from a stored Category record (hash "category", key
// id8 category id). Its JSON keys, in order: id, name, hidden.
//
// Thread safety: plain records.
#pragma once

#include <cstdint>
#include <string>

#include "model/json.h"
#include "util/status.h"

namespace tarnwick::model {

struct CategoryMini {
  uint64_t Id = 0;
  std::string Name;
  bool Hidden = false;

  bool operator==(const CategoryMini&) const = default;
};

// The JSON object of `category`: id, name, hidden.
OrderedJson ToJson(const CategoryMini& category);
// Reads id, name and hidden of `object` (a stored Category or a
// CategoryMini); other keys are ignored. Returns the first type mismatch.
Status FromJson(const nlohmann::json& object, CategoryMini* category);

}  // namespace tarnwick::model
