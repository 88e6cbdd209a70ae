#pragma once
// Files dropped onto the main window reach its page as "vlr-file-drop"
// events: a drop target on every native window under the main view's web
// view, one event per call it accepts. Event-loop thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "file_drop/virtual_files.h"
#include "platform/app.h"
#include "platform/drop.h"

namespace velloran {

// What the main window hands over to install the drop targets.
struct FileDropHook {
  Window view;          // the main view: its page gets the events
  Window scale_window;  // the main window: its scale factor converts positions
  std::string drop_base;  // <state>/attachments/dropped
  CompoundFiles* compound_files = nullptr;  // lives as long as the platform
};

// Shared by every target of one hook; called once per page event.
using FileDropEventSink = std::function<void(const Json& detail)>;

struct LogicalPoint {
  std::optional<double> x, y;  // nothing where the value is not finite
};

class FileDropTarget final : public DropTarget {
 public:
  FileDropTarget(Window scale_window, std::string drop_base, std::shared_ptr<FileDropEventSink> on_event,
                 std::weak_ptr<DropSite> site, CompoundFiles* compound_files);

  bool accepting() const { return accepting_; }
  LogicalPoint screen_to_logical_point(DropPoint screen);

  DropReply drag_enter(DataObject* data, DropPoint screen) override;
  DropReply drag_over(DropPoint screen) override;
  void drag_leave() override;
  DropReply drop(DataObject* data, DropPoint screen) override;
  std::optional<std::string> direct_save_drop(std::string_view name, DropPoint screen) override;
  DropReply direct_save_answer(const DirectSaveAnswer& answer) override;

 private:
  void send(Json detail, const LogicalPoint* point);
  void send_drop(const Result<std::vector<std::string>>& result, const LogicalPoint& point);

  Window scale_window_;
  std::string drop_base_;
  std::shared_ptr<FileDropEventSink> on_event_;
  std::weak_ptr<DropSite> site_;
  CompoundFiles* compound_files_;
  bool accepting_ = false;
  // A direct save waiting for its source's answer, and where it was dropped.
  std::optional<DirectSave> direct_save_;
  LogicalPoint direct_save_point_;
};

// Switches the web view's own drop handling off and registers a target on
// every drop site of the view; a site that refuses is skipped.
void install_file_drop_hook(WindowBackend& web_view, FileDropHook hook);

// Registers one new target on a site and keeps it until the process ends.
void register_file_drop_target(const std::shared_ptr<DropSite>& site, const FileDropHook& hook,
                               const std::shared_ptr<FileDropEventSink>& on_event);

// The targets registered so far (kept for the life of the process).
std::vector<std::shared_ptr<FileDropTarget>> kept_file_drop_targets();

}  // namespace velloran
