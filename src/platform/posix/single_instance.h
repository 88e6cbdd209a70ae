#pragma once
// One running instance per identifier and user, on Linux: a lock file and a
// Unix socket in a private folder, $XDG_RUNTIME_DIR/<identifier>/ (or
// <temp>/<identifier>-<uid>/ when there is no usable runtime folder).
#include <functional>
#include <string>

#include "platform/platform.h"

namespace velloran {

// Claimed: the lock is ours and on_launch runs on a thread of the claim for
// each later launch, which waits for its reply. HandedOver: a running
// instance took our record and answered. Unreachable: a claim whose owner
// never confirms a record, or no private folder could be made; the caller
// goes on as a full instance.
ClaimOutcome claim_posix_single_instance(const std::string& identifier, const LaunchRecord& self,
                                         LaunchReceiver on_launch);

}  // namespace velloran
