#pragma once
// One running instance per identifier in the user's logon session, on
// Windows: a named mutex in the session's namespace is the claim, and a
// named pipe whose name carries the identifier, the user's SID, the session
// and a number published by the claim's holder takes the records of later
// launches. The claim's objects admit only the user and the system, and
// each end of the pipe checks that the other is the same user's.
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// The start of the pipe's name: \\.\pipe\<identifier>-<user SID>-<session>.
std::wstring instance_pipe_name(const std::string& identifier);

// The pipe of the instance that holds the claim of that name, once it has
// published it.
std::optional<std::wstring> running_instance_pipe(const std::wstring& base);

// An instance of the claim's pipe, open to the user and the system only;
// the first one only when no pipe of that name exists yet.
Handle create_pipe_instance(const std::wstring& name, bool first);

// Whether the process runs as this process's user; false when that cannot
// be read.
bool process_of_own_user(DWORD pid);

// Launches served at once; a later one waits in the pipe meanwhile.
inline constexpr LONG kMaxServedLaunches = 4;

// As claim_posix_single_instance: Claimed with on_launch running on a thread
// of the claim for each later launch, HandedOver when a running instance
// answered our record, Unreachable when the owner never confirms a record.
ClaimOutcome claim_single_instance(const std::string& identifier, const LaunchRecord& self,
                                   LaunchReceiver on_launch);

}  // namespace velloran::win32
