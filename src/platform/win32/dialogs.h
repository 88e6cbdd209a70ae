#pragma once
// Message boxes and the open dialogs (several files, one folder).
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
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

}  // namespace velloran::win32
