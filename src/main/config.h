#pragma once
// The built-in configuration: identity, the one built-in page, the icons and
// the permission catalogue, all fixed at build time, filled into the
// framework's context types.
#include <span>
#include <string_view>

#include "platform/context.h"

namespace velloran {

inline constexpr std::string_view kSecondEditionIdentifier = "velloran.second";

// Builds the application context from the compiled-in tables. Cannot fail.
Context generated_context();

SemanticVersion parse_version(std::string_view text);

// The tables compiled in at build time from the front-end folder and the
// first image of icons/icon.ico (generated_context_data.cpp).
std::span<const Asset> built_in_assets();
const WindowIcon& built_in_window_icon();

}  // namespace velloran
