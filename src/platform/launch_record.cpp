/*
 * Turns a LaunchRecord into NUL-ended fields and back, and runs the claim loop. claim_or_hand_over
 * alternates try_claim and hand_over. It retries only while the holder is not listening.
 */
#include "platform/launch_record.h"

#include <thread>

namespace velloran {

std::string encode_launch_record(const LaunchRecord& record) {
  std::string bytes = record.working_dir;
  bytes.push_back('\0');
  for (const auto& arg : record.args) {
    bytes += arg;
    bytes.push_back('\0');
  }
  return bytes;
}

std::optional<LaunchRecord> decode_launch_record(std::string_view bytes) {
  // Requiring a final NUL means find never returns npos, so every field ends where a NUL stands.
  // Empty input is rejected, but a single NUL decodes to an empty folder with no arguments.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  LaunchRecord record;
  bool first = true;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      record.working_dir = std::move(field);
      first = false;
    } else {
      record.args.push_back(std::move(field));
    }
  }
  return record;
}

ClaimOutcome claim_or_hand_over(const std::function<std::optional<ClaimOutcome>()>& try_claim,
                                const std::function<HandOver()>& hand_over) {
  for (int attempt = 1;; ++attempt) {
    // Once the claim is ours, its outcome, either Claimed or Unreachable, is returned unchanged.
    if (auto claimed = try_claim()) return std::move(*claimed);
    switch (hand_over()) {
      case HandOver::Delivered:
        return ClaimOutcome{ClaimOutcome::Kind::HandedOver, nullptr};
      case HandOver::NoAnswer:
        return ClaimOutcome{ClaimOutcome::Kind::Unreachable, nullptr};
      case HandOver::NotListening:
        break;
    }
    // With 10 tries there are at most 9 sleeps, about 900 ms of waiting, before giving up as
    // Unreachable.
    if (attempt >= kClaimTries) return ClaimOutcome{ClaimOutcome::Kind::Unreachable, nullptr};
    std::this_thread::sleep_for(kClaimRetryInterval);
  }
}

}  // namespace velloran
