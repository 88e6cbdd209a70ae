#pragma once
#include <string>

namespace velloran {

// The system's message for a Win32 error number or an HRESULT, without its
// line break; empty when the system has none. Any thread.
std::wstring system_message(unsigned long code);

}  // namespace velloran
