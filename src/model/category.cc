/*
 * Converts CategoryMini to and from its JSON object. ToJson writes id, name and hidden in that
 * order, and FromJson reads the same keys through ReadField, keeping the first type mismatch.
 */
#include "model/category.h"

namespace tarnwick::model {

OrderedJson ToJson(const CategoryMini& category) {
  OrderedJson j = OrderedJson::object();
  j["id"] = category.Id;
  j["name"] = category.Name;
  j["hidden"] = category.Hidden;
  return j;
}

Status FromJson(const nlohmann::json& object, CategoryMini* category) {
  Status error;
  ReadField(object, "id", &category->Id, &error);
  ReadField(object, "name", &category->Name, &error);
  ReadField(object, "hidden", &category->Hidden, &error);
  return error;
}

}  // namespace tarnwick::model
