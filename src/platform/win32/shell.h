#pragma once
// The desktop's own facilities on Windows: message boxes, the default
// browser and document opener, Explorer, the Recycle Bin, the open dialogs,
// the taskbar's attention and the monitors.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "platform/win32/system.h"
#include "platform/win32/win32_util.h"

namespace velloran::win32 {

// MessageBoxW with one OK button and the level's icon, no owner window.
// Blocks; the calling thread's messages go on meanwhile.
void show_message_box(const MessageBoxSpec& spec);
// The same box on a thread of its own, so that the loop thread neither waits
// for the user nor runs its work inside the box's own loop, and several boxes
// close each on its own; on_closed then runs on the loop's thread (on the
// box's thread once the loop has ended). Returns at once.
void show_message_box_async(const MessageBoxSpec& spec, MessageLoop& loop, std::function<void()> on_closed);

// ShellExecuteW "open" with COM set up (apartment-threaded) on the calling
// worker thread around it: nothing on success, else the value it returned.
std::optional<long> shell_open(const std::string& target);

// explorer.exe with "/select,<path>" for a file, the folder itself for a
// folder. Returns at once.
Status reveal_in_explorer(const std::string& absolute_path, bool is_folder);

// IFileOperation to the Recycle Bin, undoable, without confirmation,
// progress or error dialogs, but with the system's warning before an item
// that the Recycle Bin cannot take would be deleted for good; on the calling
// thread (COM is set up there around it). A Windows error reads as
// recycle_error_text, a declined warning as kRecycleAborted.
inline constexpr std::string_view kRecycleAborted = "Some operations were aborted";
// "code -2147024894, windows error: <description> (0x80070002)"
std::string recycle_error_text(HRESULT result);
Status recycle(const std::string& absolute_path);

// IFileOpenDialog, modal to the owner (or none): several existing files with
// one "All Files" filter, in the dialog's order; none when cancelled or failing.
std::vector<std::string> pick_files(HWND owner, const std::string& title);
// The same dialog on a thread of its own (COM set up there), so that the
// loop thread goes on while the user chooses and several dialogs close each
// on its own; on_done then runs on the loop's thread (on the dialog's thread
// once the loop has ended). Returns at once.
void pick_files_async(HWND owner, const std::string& title, MessageLoop& loop,
                      std::function<void(std::vector<std::string>)> on_done);
// The same for one folder.
std::optional<std::string> pick_folder(HWND owner, const std::string& title);

// FlashWindowEx: the taskbar button flashes 4 times at the system's rate.
FLASHWINFO attention_flash(HWND window);
void request_attention(HWND window);

// Every monitor with its work area and its scale (the effective DPI / 96).
// Makes the process per-monitor DPI aware (version 2 where the system has
// it), so that monitors, work areas and windows are in physical pixels and
// each monitor's scale is its own. Before any window is made.
void declare_dpi_awareness();
Result<std::vector<Monitor>> monitors();
std::optional<Monitor> primary_monitor();

}  // namespace velloran::win32
