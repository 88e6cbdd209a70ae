#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // holds Json values

#include "common/json.h"
#include "common/url.h"
#include "platform/app.h"
#include "platform/streams.h"
#include "service/hooks.h"
#include "snap/page_snap.h"

namespace velloran {

inline constexpr std::size_t kServiceReadBufferSize = 8192;

struct ServiceReaderJob {
  App app;
  std::unique_ptr<InputStream> output;
  ServiceHooks hooks;
};

// Gathers lines from the service's output: blocks of up to 8192 bytes, lines
// of any length, a last line without a line feed.
class LineReader {
 public:
  explicit LineReader(InputStream& input) : input_(input) {}
  // The next line with its line feed, if it had one; nothing at the end of
  // the output or when a read fails.
  std::optional<std::string> next();

 private:
  InputStream& input_;
  char buffer_[kServiceReadBufferSize];
  std::size_t start_ = 0, end_ = 0;
};

// The members of each request type, as the dispatcher reads them.
struct ReadyRequest { std::string main; };
struct TitleRequest { std::string title; };
struct RevealRequest { std::string path; };
struct BrowserRequest { Json message; };
struct OpenUrlRequest { Url url; };
struct AttentionRequest {};
struct OpenFileRequest { std::string path; };
struct DragFilesRequest { std::vector<std::string> paths; };
struct PickFilesRequest { std::string request_id; };
struct RecycleFileRequest { std::string path; };
struct ClipboardFilesRequest { Json request_id; };
struct ClipboardSetFilesRequest { std::vector<std::string> paths; Json request_id; };

using ServiceRequest =
    std::variant<ReadyRequest, TitleRequest, RevealRequest, BrowserRequest, OpenUrlRequest, AttentionRequest,
                 OpenFileRequest, DragFilesRequest, PickFilesRequest, SnapRequest, RecycleFileRequest,
                 ClipboardFilesRequest, ClipboardSetFilesRequest>;

// One line without its line feed: the request it carries, or nothing when the
// line is skipped. The checks that need the main view come later.
std::optional<ServiceRequest> parse_service_request(std::string_view line);
// Strips the line feed and one carriage return before it.
std::string_view strip_line_end(std::string_view line);

// Carries out or hands over one request.
void handle_request(const App& app, const ServiceHooks& hooks, ServiceRequest request);

void run_service_message_loop(ServiceReaderJob& job);
void service_output_reader_thread(ServiceReaderJob job);
Status spawn_service_reader(ServiceReaderJob job);

inline constexpr std::string_view kServiceDidNotStartTitle = "Velloran service did not start";
// "The local service stopped before the window opened. See service.log in
// <log folder>.": on Windows the folder as its users know it,
// %LOCALAPPDATA%\<identifier>\logs, elsewhere the log folder itself.
std::string service_did_not_start_text(const App& app);

}  // namespace velloran
