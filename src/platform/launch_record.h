#pragma once
// What a later launch sends the running instance, and the two answers it
// waits for; the same bytes on every backend's channel.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace velloran {

inline constexpr std::size_t kMaxLaunchRecord = 1 << 20;
inline constexpr std::string_view kLaunchReceived = "got\n";
inline constexpr std::string_view kLaunchAnswered = "ok\n";

// The working folder, then each argument, each ended by a NUL (the one byte
// no path or argument can hold).
std::string encode_launch_record(const LaunchRecord& record);
std::optional<LaunchRecord> decode_launch_record(std::string_view bytes);

}  // namespace velloran
