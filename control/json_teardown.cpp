/*
 * Clears a JSON tree by recursing into its objects and arrays; scalars and strings are left as
 * they are.
 */
#include "control/json_teardown.h"

#include <nlohmann/json.hpp>

namespace portable {

void EmptyWithoutAllocating(nlohmann::json& value) noexcept {
  if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto& member : members) {
      EmptyWithoutAllocating(member.second);
    }
    // Every member is childless by now, so destroying it needs no vector.
    members.clear();
  } else if (value.is_array()) {
    auto& elements = value.get_ref<nlohmann::json::array_t&>();
    for (auto& element : elements) {
      EmptyWithoutAllocating(element);
    }
    elements.clear();
  }
}

}  // namespace portable
