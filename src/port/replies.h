#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/app.h"

namespace velloran {

// A service that takes no byte of a reply for this long has stopped
// reading: the line is given up, so it cannot hold the other writers and
// the stop behind the Service lock for ever.
inline constexpr std::chrono::seconds kReplyStallLimit{10};

// Writes one reply line on the service's standard input, when a service can
// take it. Any thread; lines of concurrent writers never mix. A line waits
// for a full pipe at most kReplyStallLimit without progress, and not at all
// once the exit is under way. A line cut short ends the replies for good.
void send_to_service(const App& app, const Json& reply);
// The same for a reply already written in that compact form (without its line
// feed), as a reply built while its parts arrive is.
void send_line_to_service(const App& app, std::string_view line);

// window.dispatchEvent(new CustomEvent('<name>',{detail:<json>}))
std::string page_event_script(std::string_view name, const Json& detail);
// Hands the event script to the view's web view; failures are dropped.
void dispatch_page_event(const Window& view, std::string_view name, const Json& detail);
void dispatch_file_drop_event(const Window& view, const Json& detail);
void dispatch_download_event(const Window& view, const Json& detail);

}  // namespace velloran
