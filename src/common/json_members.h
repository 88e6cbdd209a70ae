#pragma once
// Reading one member of a JSON object the service or a page sent, by kind:
// a member of another kind counts as missing.
#include <optional>
#include <string>

#include "common/json.h"

namespace velloran {

// The member, or nothing when `object` is no object or has no such member.
const Json* json_member(const Json& object, const char* name);

// The member when it is a text.
std::optional<std::string> json_text_member(const Json& object, const char* name);

// The member when it is any kind of JSON number; a number written as text
// is no number.
std::optional<double> json_number_member(const Json& object, const char* name);

}  // namespace velloran
