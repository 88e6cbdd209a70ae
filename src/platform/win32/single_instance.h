#pragma once
// One running instance per identifier in the user's logon session, on
// Windows: a named mutex in the session's namespace is the claim, and a
// named pipe whose name carries the identifier, the user's SID and the
// session takes the records of later launches.
#include <string>

#include "platform/platform.h"

namespace velloran::win32 {

// The pipe's name: \\.\pipe\<identifier>-<user SID>-<session>.
std::wstring instance_pipe_name(const std::string& identifier);

// As claim_posix_single_instance: Claimed with on_launch running on a thread
// of the claim for each later launch, HandedOver when a running instance
// answered our record, Unreachable when the owner never confirms a record.
ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                   LaunchReceiver on_launch);

}  // namespace velloran::win32
