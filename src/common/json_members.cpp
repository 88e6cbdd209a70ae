/*
 * Finds a named member of a JSON object and returns it only when it has the asked kind. The typed
 * readers go through json_member, so a non-object, an absent key and a wrong kind all come back
 * empty.
 */
#include "common/json_members.h"

#include <nlohmann/json.hpp>

namespace velloran {

const Json* json_member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> json_text_member(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<double> json_number_member(const Json& object, const char* name) {
  const Json* value = json_member(object, name);
  if (!value || !value->is_number()) return std::nullopt;
  // get<double> also converts the integer kinds, so an int64 or uint64 member comes back as a
  // double and loses digits above 2^53.
  return value->get<double>();
}

}  // namespace velloran
