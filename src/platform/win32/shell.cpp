#include "platform/win32/shell.h"

// clang-format off
#include <shellapi.h>
#include <shellscalingapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include <memory>
#include <mutex>

#include "common/files.h"
#include "platform/win32/process.h"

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

std::optional<long> shell_open(const std::string& target) {
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return std::nullopt;
  return static_cast<long>(result);
}

Status reveal_in_explorer(const std::string& absolute_path, bool is_folder) {
  wchar_t windows[MAX_PATH];
  const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return last_error();
  const std::wstring explorer = std::wstring(windows) + L"\\explorer.exe";
  // Explorer reads its own command line: the path after "/select," in quotes
  // of its own, so that a comma or a blank in it stays part of it.
  std::wstring line = L"\"" + explorer + L"\" " + (is_folder ? L"" : L"/select,") + L"\"" +
                      wide(absolute_path) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return last_error();
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return {};
}

namespace {

// FOF_WANTNUKEWARNING outweighs FOF_NOCONFIRMATION (in FOF_NO_UI) for an item
// that would be deleted for good: nothing goes without the user's word.
constexpr DWORD kRecycleFlags = FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE | FOF_NO_UI | FOF_WANTNUKEWARNING;

}  // namespace

std::string recycle_error_text(HRESULT result) {
  return "code " + std::to_string(static_cast<long>(result)) + ", windows error: " + com_error_text(result);
}

Status recycle(const std::string& absolute_path) {
  auto failed = [](HRESULT hr) { return make_error(recycle_error_text(hr)); };
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(com.result()) && com.result() != RPC_E_CHANGED_MODE) return failed(com.result());
  ComPtr<IFileOperation> operation;
  HRESULT hr = CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_IFileOperation, operation.put_void());
  if (FAILED(hr)) return failed(hr);
  hr = operation->SetOperationFlags(kRecycleFlags);
  if (FAILED(hr)) return failed(hr);
  ComPtr<IShellItem> item;
  hr = SHCreateItemFromParsingName(wide(absolute_path).c_str(), nullptr, IID_IShellItem, item.put_void());
  if (FAILED(hr)) return failed(hr);
  hr = operation->DeleteItem(item.get(), nullptr);
  if (SUCCEEDED(hr)) hr = operation->PerformOperations();
  if (FAILED(hr)) return failed(hr);
  // The user declined to delete for good an item that the Recycle Bin cannot take.
  BOOL aborted = FALSE;
  if (SUCCEEDED(operation->GetAnyOperationsAborted(&aborted)) && aborted) {
    return make_error(std::string(kRecycleAborted));
  }
  return {};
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

FLASHWINFO attention_flash(HWND window) {
  FLASHWINFO flash{};
  flash.cbSize = sizeof flash;
  flash.hwnd = window;
  flash.dwFlags = FLASHW_TRAY;
  flash.uCount = 4;
  flash.dwTimeout = 0;  // the system's cursor blink rate
  return flash;
}

void request_attention(HWND window) {
  FLASHWINFO flash = attention_flash(window);
  FlashWindowEx(&flash);
}

namespace {

Monitor monitor_of(HMONITOR handle) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  Monitor monitor;
  if (!GetMonitorInfoW(handle, &info)) return monitor;
  auto rect = [](const RECT& r) {
    return Rect{r.left, r.top, static_cast<std::uint32_t>(r.right - r.left), static_cast<std::uint32_t>(r.bottom - r.top)};
  };
  monitor.area = rect(info.rcMonitor);
  monitor.work_area = rect(info.rcWork);
  // shcore's GetDpiForMonitor (Windows 8.1 and later), looked up at run time.
  using GetDpi = HRESULT(WINAPI*)(HMONITOR, MONITOR_DPI_TYPE, UINT*, UINT*);
  static const auto get_dpi = [] {
    HMODULE shcore = LoadLibraryW(L"shcore.dll");
    return shcore ? reinterpret_cast<GetDpi>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
                  : nullptr;
  }();
  UINT x = 96, y = 96;
  if (get_dpi && SUCCEEDED(get_dpi(handle, MDT_EFFECTIVE_DPI, &x, &y)) && x > 0) monitor.scale_factor = x / 96.0;
  return monitor;
}

BOOL CALLBACK collect(HMONITOR handle, HDC, LPRECT, LPARAM list) {
  reinterpret_cast<std::vector<Monitor>*>(list)->push_back(monitor_of(handle));
  return TRUE;
}

}  // namespace

void declare_dpi_awareness() {
  // Looked up at run time: Windows 10 1703 and later have the context form.
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  const auto set_context = user32 ? reinterpret_cast<SetContext>(reinterpret_cast<void*>(
                                        GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                                  : nullptr;
  if (set_context && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                      set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
    return;
  }
  SetProcessDPIAware();  // system-wide awareness, the most that older systems offer
}

Result<std::vector<Monitor>> monitors() {
  std::vector<Monitor> list;
  if (!EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&list))) return last_error();
  return list;
}

std::optional<Monitor> primary_monitor() {
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (!primary) return std::nullopt;
  return monitor_of(primary);
}

}  // namespace velloran::win32
