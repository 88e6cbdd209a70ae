#pragma once
// What a later launch sends the running instance, and the two answers it
// waits for; the same bytes on every backend's channel.
#include <chrono>
#include <cstddef>
#include <functional>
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

// A later launch tries this often, this far apart, to reach an instance that
// holds the claim but is not listening yet (or any more), or that turned it
// away because it is ending.
inline constexpr int kClaimTries = 10;
inline constexpr std::chrono::milliseconds kClaimRetryInterval{100};

// How handing our record to the claim's holder went: it answered, it took
// the record and then fell silent (it hangs), or it was not there to take it.
enum class HandOver { Delivered, NoAnswer, NotListening };

// The claim and hand-over loop of every backend, over its two primitives:
// try_claim gives the outcome once the claim is ours (Claimed, or Unreachable
// when it cannot be served) and nothing while another instance holds it;
// hand_over offers our record to that instance.
ClaimOutcome claim_or_hand_over(const std::function<std::optional<ClaimOutcome>()>& try_claim,
                                const std::function<HandOver()>& hand_over);

}  // namespace velloran
