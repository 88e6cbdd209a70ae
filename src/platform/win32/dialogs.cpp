#include "platform/win32/dialogs.h"

// clang-format off
#include <shobjidl.h>
// clang-format on

#include <memory>
#include <mutex>

namespace velloran::win32 {

void show_message_box(const MessageBoxSpec& spec) {
  UINT icon = MB_ICONINFORMATION;
  if (spec.level == MessageLevel::Warning) icon = MB_ICONWARNING;
  if (spec.level == MessageLevel::Error) icon = MB_ICONERROR;
  MessageBoxW(nullptr, wide(spec.text).c_str(), wide(spec.title).c_str(), MB_OK | icon | MB_SETFOREGROUND);
}

namespace {

// Runs `work` on a thread of its own; what it returns is then run once on the
// loop thread. So the loop neither waits for the user nor runs its queued
// work inside a modal loop. Without a thread, both run here.
void off_the_loop(MessageLoop& loop, const std::function<std::function<void()>()>& work) {
  struct Once {
    std::function<void()> deliver;
    std::once_flag flag;
    void operator()() {
      std::call_once(flag, [this] {
        if (deliver) deliver();
      });
    }
  };
  const Status started = spawn_thread(ThreadSpec{}, [&loop, work] {
    auto once = std::make_shared<Once>();
    once->deliver = work();
    // Once only, also should a wake-up that failed to post still run later.
    if (!loop.wake([once] { (*once)(); })) (*once)();
  });
  if (started) return;
  if (auto deliver = work()) deliver();
}

}  // namespace

void show_message_box_async(const MessageBoxSpec& spec, MessageLoop& loop, std::function<void()> on_closed) {
  off_the_loop(loop, [spec, on_closed = std::move(on_closed)] {
    show_message_box(spec);
    return on_closed;
  });
}

namespace {

std::optional<std::string> item_path(IShellItem* item) {
  wchar_t* path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) return std::nullopt;
  std::string text = narrow(path);
  CoTaskMemFree(path);
  return text;
}

// Shows the dialog; null when it was cancelled or could not be shown.
bool show_open_dialog(IFileOpenDialog* dialog, HWND owner, const std::string& title, FILEOPENDIALOGOPTIONS extra) {
  FILEOPENDIALOGOPTIONS options = 0;
  if (FAILED(dialog->GetOptions(&options))) return false;
  if (FAILED(dialog->SetOptions(options | extra | FOS_FORCEFILESYSTEM))) return false;
  dialog->SetTitle(wide(title).c_str());
  return SUCCEEDED(dialog->Show(owner));
}

}  // namespace

std::vector<std::string> pick_files(HWND owner, const std::string& title) {
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              dialog.put_void()))) {
    return {};
  }
  const COMDLG_FILTERSPEC all[] = {{L"All Files", L"*.*"}};
  dialog->SetFileTypes(1, all);
  if (!show_open_dialog(dialog.get(), owner, title, FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST)) return {};
  ComPtr<IShellItemArray> items;
  if (FAILED(dialog->GetResults(items.put()))) return {};
  DWORD count = 0;
  items->GetCount(&count);
  std::vector<std::string> paths;
  for (DWORD i = 0; i < count; ++i) {
    ComPtr<IShellItem> item;
    if (FAILED(items->GetItemAt(i, item.put()))) continue;
    if (auto path = item_path(item.get())) paths.push_back(std::move(*path));
  }
  return paths;
}

void pick_files_async(HWND owner, const std::string& title, MessageLoop& loop,
                      std::function<void(std::vector<std::string>)> on_done) {
  off_the_loop(loop, [owner, title, on_done = std::move(on_done)]() -> std::function<void()> {
    return [on_done, paths = pick_files(owner, title)]() mutable {
      if (on_done) on_done(std::move(paths));
    };
  });
}

std::optional<std::string> pick_folder(HWND owner, const std::string& title) {
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ComPtr<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                              dialog.put_void()))) {
    return std::nullopt;
  }
  if (!show_open_dialog(dialog.get(), owner, title, FOS_PICKFOLDERS)) return std::nullopt;
  ComPtr<IShellItem> item;
  if (FAILED(dialog->GetResult(item.put()))) return std::nullopt;
  return item_path(item.get());
}

}  // namespace velloran::win32
