// The Windows backend's desktop under Wine: the words of COM and file
// errors, the drop sites, the taskbar's attention, the Recycle Bin's errors,
// the drag's source and its outcome, a narrow file list on the clipboard, the
// message box and the open dialog off the loop, the tray icon's end and the
// DPI awareness.
// clang-format off
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <shellapi.h>
// clang-format on
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "clipboard/clipboard_files.h"
#include "common/files.h"
#include "platform/hdrop.h"
#include "platform/win32/clipboard.h"
#include "platform/win32/dialogs.h"
#include "platform/win32/drag.h"
#include "platform/win32/drop.h"
#include "platform/win32/monitors.h"
#include "platform/win32/process.h"
#include "platform/win32/shell_ops.h"
#include "platform/win32/system.h"
#include "platform/win32/tray.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/window.h"

namespace velloran {
namespace {

// Leaves an error record with the description on the calling thread.
void record_error(const wchar_t* description) {
  ICreateErrorInfo* created = nullptr;
  if (FAILED(CreateErrorInfo(&created))) return;
  created->SetDescription(const_cast<LPOLESTR>(description));
  IErrorInfo* info = nullptr;
  if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
    SetErrorInfo(0, info);
    info->Release();
  }
  created->Release();
}

// A data object whose every request fails with DV_E_FORMATETC after
// recording a description of its own, as a mail program's may, and which
// says that it records them (ISupportErrorInfo).
class RefusingDataObject final : public win32::ComObject<IDataObject, IID_IDataObject>, public ISupportErrorInfo {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (object && says_it_records_for && IsEqualIID(riid, IID_ISupportErrorInfo)) {
      *object = static_cast<ISupportErrorInfo*>(this);
      AddRef();
      return S_OK;
    }
    return ComObject::QueryInterface(riid, object);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ComObject::AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return ComObject::Release(); }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return IsEqualIID(riid, *says_it_records_for) ? S_OK : S_FALSE;
  }

  HRESULT STDMETHODCALLTYPE GetData(FORMATETC*, STGMEDIUM*) override {
    if (records) record_error(records);
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return query_answer; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
  HRESULT query_answer = DV_E_FORMATETC;
  const wchar_t* records = L"The message is still being downloaded.";  // null: records nothing
  const IID* says_it_records_for = &IID_IDataObject;                    // null: no ISupportErrorInfo

 private:
  ~RefusingDataObject() override = default;
};

// The references an object holds now.
ULONG references(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

TEST(Win32Errors, AComErrorReadsAsTheDescriptionTheFailingComponentRecorded) {
  win32::ComScope com;
  auto* refusing = new RefusingDataObject();
  auto data = win32::wrap_data_object(refusing);
  auto list = data->file_group_descriptor();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().text, "The message is still being downloaded. (0x80040064)");
  // Taken once: a later failure without a record of its own reads as the
  // system's message for its code, or the code alone.
  const std::string later = win32::com_error_text(DV_E_FORMATETC);
  EXPECT_EQ(later.find("downloaded"), std::string::npos) << later;
  EXPECT_TRUE(later.ends_with("0x80040064") || later.ends_with("(0x80040064)")) << later;
  data.reset();
  EXPECT_EQ(references(static_cast<IDataObject*>(refusing)), 1u);
  EXPECT_EQ(refusing->Release(), 0u);
}

TEST(Win32Errors, ARecordThatAnEarlierCallLeftOnTheThreadIsNeverTakenForALaterFailure) {
  win32::ComScope com;
  const std::string plain = win32::com_error_text(DV_E_FORMATETC);
  constexpr wchar_t kOwn[] = L"The message is still being downloaded.";
  struct Case {
    const char* name;
    const wchar_t* records;
    const IID* says_it_records_for;
    std::string expected;
  };
  const Case cases[] = {
      {"records its own and says so", kOwn, &IID_IDataObject, "The message is still being downloaded. (0x80040064)"},
      {"records nothing and has no word on it", nullptr, nullptr, plain},
      {"records nothing, says so for another interface", nullptr, &IID_IStream, plain},
      {"records its own but never says so", kOwn, nullptr, plain},
  };
  for (const Case& c : cases) {
    auto* refusing = new RefusingDataObject();
    refusing->records = c.records;
    refusing->says_it_records_for = c.says_it_records_for;
    record_error(L"A stale record of an earlier, unrelated call.");
    auto list = win32::wrap_data_object(refusing)->file_group_descriptor();
    ASSERT_FALSE(list.ok()) << c.name;
    EXPECT_EQ(list.error().text, c.expected) << c.name;
    EXPECT_EQ(refusing->Release(), 0u) << c.name;
  }
  // A function records nothing either: a docfile where no file can be.
  record_error(L"A stale record of an earlier, unrelated call.");
  win32::CompoundFilesWin32 compound_files;
  auto nowhere = compound_files.create_docfile(
      path_text(std::filesystem::temp_directory_path() / "velloran no such folder" / "x.msg"));
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().text.find("stale"), std::string::npos) << nowhere.error().text;
  EXPECT_THAT(nowhere.error().text, testing::EndsWith(")"));
  SetErrorInfo(0, nullptr);
}

TEST(Win32Drop, VirtualFilesAreOfferedByAnyNonNegativeAnswerToTheQuery) {
  auto* data = new RefusingDataObject();
  struct Case {
    HRESULT answer;
    bool offered;
  };
  for (const Case& c : {Case{S_OK, true}, Case{S_FALSE, true}, Case{DV_E_FORMATETC, false}, Case{E_FAIL, false}}) {
    data->query_answer = c.answer;
    EXPECT_EQ(win32::wrap_data_object(data)->offers_file_group_descriptor(), c.offered) << std::hex << c.answer;
  }
  EXPECT_EQ(references(static_cast<IDataObject*>(data)), 1u);
  EXPECT_EQ(data->Release(), 0u);
}

TEST(Win32Drop, EachWindowBelowTheHostIsASiteOfItsOwnWithItsClientArea) {
  ASSERT_TRUE(SUCCEEDED(OleInitialize(nullptr)));
  HWND host = CreateWindowExW(0, L"STATIC", L"host", WS_POPUP | WS_VISIBLE, 100, 50, 300, 200, nullptr, nullptr,
                              nullptr, nullptr);
  HWND left = CreateWindowExW(0, L"STATIC", L"left", WS_CHILD | WS_VISIBLE, 0, 0, 150, 200, host, nullptr, nullptr,
                              nullptr);
  HWND right = CreateWindowExW(0, L"STATIC", L"right", WS_CHILD | WS_VISIBLE, 150, 0, 150, 200, host, nullptr,
                               nullptr, nullptr);
  ASSERT_TRUE(host && left && right);
  const auto sites = win32::drop_sites_below(host);
  ASSERT_EQ(sites.size(), 2u);
  // Points in each window's own client area.
  POINT left_origin{0, 0}, right_origin{0, 0};
  ClientToScreen(left, &left_origin);
  ClientToScreen(right, &right_origin);
  std::vector<DropPoint> seen;
  for (const auto& site : sites) {
    auto point = site->screen_to_client({right_origin.x + 7, right_origin.y + 9});
    ASSERT_TRUE(point.has_value());
    seen.push_back(*point);
  }
  EXPECT_EQ(right_origin.x - left_origin.x, 150);
  EXPECT_TRUE((seen == std::vector<DropPoint>{{157, 9}, {7, 9}}) || (seen == std::vector<DropPoint>{{7, 9}, {157, 9}}))
      << seen[0].x << "," << seen[0].y << " " << seen[1].x << "," << seen[1].y;
  DestroyWindow(host);
  OleUninitialize();
}

TEST(Win32Window, AttentionFlashesTheTaskbarButtonFourTimesAtTheSystemsRate) {
  HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr,
                                nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  const FLASHWINFO flash = win32::attention_flash(window);
  EXPECT_EQ(flash.cbSize, sizeof(FLASHWINFO));
  EXPECT_EQ(flash.hwnd, window);
  EXPECT_EQ(flash.dwFlags, static_cast<DWORD>(FLASHW_TRAY));  // the button only, not the caption; no timer
  EXPECT_EQ(flash.uCount, 4u);
  EXPECT_EQ(flash.dwTimeout, 0u);
  win32::request_attention(window);
  DestroyWindow(window);
}

TEST(Win32RecycleBin, TheRecycleBinWordsAWindowsErrorWithItsSignedCodeAndDescription) {
  EXPECT_EQ(win32::recycle_error_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
            "code -2147024894, windows error: " + win32::com_error_text(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
  EXPECT_EQ(win32::kRecycleAborted, "Some operations were aborted");

  // A missing item (Windows: not found; Wine: its file operation is not
  // implemented): the same form, the signed code matching the hexadecimal one.
  const std::string missing = path_text(std::filesystem::temp_directory_path() / "velloran no such item.txt");
  const Status recycled = win32::recycle(missing);
  ASSERT_FALSE(recycled.ok());
  const std::string& text = recycled.error().text;
  ASSERT_TRUE(text.starts_with("code -")) << text;
  const std::size_t comma = text.find(", windows error: ");
  ASSERT_NE(comma, std::string::npos) << text;
  const long code = std::stol(text.substr(5, comma - 5));
  char hex[16];
  std::snprintf(hex, sizeof hex, "(0x%08X)", static_cast<unsigned>(code));
  EXPECT_TRUE(text.ends_with(hex)) << text;
  EXPECT_EQ(text.substr(comma + 17), win32::com_error_text(static_cast<HRESULT>(code)));
}

TEST(Win32Drag, TheDragGoesOnWithTheLeftButtonOnlyAndAFailedDragIsNoDrop) {
  IDropSource* source = win32::make_drop_source();
  struct Case {
    BOOL escape;
    DWORD keys;
    HRESULT expected;
  };
  for (const Case& c : {Case{FALSE, MK_LBUTTON, S_OK}, Case{FALSE, MK_LBUTTON | MK_SHIFT, S_OK},
                        Case{FALSE, MK_RBUTTON, DRAGDROP_S_DROP}, Case{FALSE, 0, DRAGDROP_S_DROP},
                        Case{TRUE, MK_LBUTTON, DRAGDROP_S_CANCEL}}) {
    EXPECT_EQ(source->QueryContinueDrag(c.escape, c.keys), c.expected) << c.escape << " " << c.keys;
  }
  EXPECT_EQ(source->GiveFeedback(DROPEFFECT_COPY), DRAGDROP_S_USEDEFAULTCURSORS);
  EXPECT_EQ(source->Release(), 0u);

  struct Ending {
    HRESULT result;
    DWORD effect;
    DragOutcome expected;
  };
  for (const Ending& e : {Ending{DRAGDROP_S_DROP, DROPEFFECT_COPY, DragOutcome::Dropped},
                          Ending{DRAGDROP_S_DROP, DROPEFFECT_NONE, DragOutcome::Cancelled},
                          Ending{DRAGDROP_S_CANCEL, DROPEFFECT_NONE, DragOutcome::Cancelled},
                          Ending{E_OUTOFMEMORY, DROPEFFECT_NONE, DragOutcome::Cancelled},
                          Ending{E_UNEXPECTED, DROPEFFECT_COPY, DragOutcome::Cancelled}}) {
    const Result<DragOutcome> outcome = win32::drag_outcome(e.result, e.effect);
    ASSERT_TRUE(outcome.ok()) << outcome.error().text;
    EXPECT_EQ(*outcome, e.expected) << std::hex << e.result;
  }
}

TEST(Win32Clipboard, ANarrowFileListOnTheClipboardReadsInTheAnsiCodePage) {
  const char narrow_name[] = "C:\\caf\xE9 \x80 notes.txt";
  // pFiles 20, fWide 0, the name with its NUL, the list's final NUL.
  std::vector<std::uint8_t> block(20 + sizeof narrow_name + 1, 0);
  block[0] = 20;
  std::memcpy(block.data() + 20, narrow_name, sizeof narrow_name);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block.size());
  ASSERT_NE(memory, nullptr);
  std::memcpy(GlobalLock(memory), block.data(), block.size());
  GlobalUnlock(memory);
  ASSERT_TRUE(OpenClipboard(nullptr));
  EmptyClipboard();
  ASSERT_NE(SetClipboardData(CF_HDROP, memory), nullptr);
  CloseClipboard();

  wchar_t expected[64];
  const int n = MultiByteToWideChar(CP_ACP, 0, narrow_name, -1, expected, 64);
  ASSERT_GT(n, 1);
  win32::ClipboardWin32 clipboard;
  ASSERT_TRUE(clipboard.open());
  auto list = clipboard.file_list(kMaxClipboardFiles);
  clipboard.close();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(file_list_names(*list), std::vector<std::string>{win32::narrow(std::wstring(expected, n - 1))});
}

std::u16string utf16_number(int n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// A list as long as one copied from a folder of many files: its first 100
// names, in order.
TEST(Win32Clipboard, ALongFileListReadsAsItsFirstHundredNames) {
  std::vector<std::u16string> names;
  for (int i = 0; i < 16000; ++i) names.push_back(u"C:\\folder\\file " + utf16_number(i) + u".txt");
  win32::ClipboardWin32 clipboard;
  ASSERT_TRUE(clipboard.open());
  ASSERT_TRUE(clipboard.set_file_list(build_drop_files_block(names)));
  auto list = clipboard.file_list(kMaxClipboardFiles);
  clipboard.close();
  ASSERT_TRUE(list.has_value());
  const auto read = file_list_names(*list, names.size());
  ASSERT_EQ(read.size(), 100u);
  EXPECT_EQ(read.front(), "C:\\folder\\file 0.txt");
  EXPECT_EQ(read.back(), "C:\\folder\\file 99.txt");
}

// A data object that offers one CF_HDROP block.
class FileListDataObject final : public win32::ComObject<IDataObject, IID_IDataObject> {
 public:
  explicit FileListDataObject(std::vector<std::uint8_t> block) : block_(std::move(block)) {}
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC* wanted, STGMEDIUM* medium) override {
    *medium = STGMEDIUM{};
    if (wanted->cfFormat != CF_HDROP || !(wanted->tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, block_.size());
    if (!memory) return E_OUTOFMEMORY;
    std::memcpy(GlobalLock(memory), block_.data(), block_.size());
    GlobalUnlock(memory);
    medium->tymed = TYMED_HGLOBAL;
    medium->hGlobal = memory;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* wanted) override {
    return wanted->cfFormat == CF_HDROP ? S_OK : DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  ~FileListDataObject() override = default;
  std::vector<std::uint8_t> block_;
};

// A dropped list is read whole (a drop keeps every name), as DragQueryFileW
// reads it: up to an empty name, a narrow one in the ANSI code page.
TEST(Win32Drop, ADroppedFileListIsReadWholeAsTheSystemReadsIt) {
  std::vector<std::u16string> many;
  std::vector<std::string> many_paths;
  for (int i = 0; i < 150; ++i) {
    many.push_back(u"C:\\in\\" + utf16_number(i));
    many_paths.push_back("C:\\in\\" + std::to_string(i));
  }
  const char narrow_name[] = "C:\\caf\xE9.txt";
  std::vector<std::uint8_t> narrow_block(20 + sizeof narrow_name + 1, 0);
  narrow_block[0] = 20;
  std::memcpy(narrow_block.data() + 20, narrow_name, sizeof narrow_name);
  wchar_t decoded[32];
  const int n = MultiByteToWideChar(CP_ACP, 0, narrow_name, -1, decoded, 32);
  ASSERT_GT(n, 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"150 names", build_drop_files_block(many), many_paths},
      {"an empty name ends it", build_drop_files_block({u"C:\\a", u"", u"C:\\b"}), {"C:\\a"}},
      {"a narrow list", narrow_block, {win32::narrow(std::wstring(decoded, n - 1))}},
  };
  for (const Case& c : cases) {
    auto* data = new FileListDataObject(c.block);
    auto list = win32::wrap_data_object(data)->file_list();
    ASSERT_TRUE(list.ok()) << c.what << ": " << list.error().text;
    EXPECT_EQ(*list, c.paths) << c.what;
    EXPECT_EQ(data->Release(), 0u) << c.what;
  }
}

// Wakes the waiting thread's message loop: a window of the process came,
// went, showed or took a name.
void CALLBACK window_changed(HWINEVENTHOOK, DWORD, HWND, LONG, LONG, DWORD, DWORD) {
  PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
}

// The top-level window with this title, once it is there (up to 10 s),
// looked for again at each change of the process's windows; the thread's
// messages are handled meanwhile.
HWND wait_for_window(const wchar_t* title) {
  HWINEVENTHOOK hook = SetWinEventHook(EVENT_OBJECT_CREATE, EVENT_OBJECT_NAMECHANGE, nullptr, window_changed,
                                       GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  EXPECT_NE(hook, nullptr);
  const UINT_PTR limit = SetTimer(nullptr, 0, 10000, nullptr);
  HWND window = nullptr;
  MSG message;
  while (!(window = FindWindowW(nullptr, title)) && GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.message == WM_TIMER && !message.hwnd && message.wParam == limit) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  KillTimer(nullptr, limit);
  if (hook) UnhookWinEvent(hook);
  return window;
}

TEST(Win32Dialogs, AMessageBoxLeavesTheLoopFreeAndEachBoxClosesOnItsOwn) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok());
  const DWORD loop_thread = GetCurrentThreadId();
  bool first_closed = false, second_closed = false;
  DWORD closed_on = 0;
  win32::show_message_box_async({"Velloran test box one", "first", MessageLevel::Error}, loop,
                                [&] { first_closed = true; });
  win32::show_message_box_async({"Velloran test box two", "second", MessageLevel::Info}, loop, [&] {
    second_closed = true;
    closed_on = GetCurrentThreadId();
  });
  HWND first = wait_for_window(L"Velloran test box one");
  HWND second = wait_for_window(L"Velloran test box two");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(GetWindowThreadProcessId(first, nullptr), loop_thread);

  // Work handed to the loop runs while both boxes are open.
  bool ran = false;
  ASSERT_TRUE(loop.wake([&ran] { ran = true; }));
  loop.run_until([&ran] { return ran; });

  // The later box closes first; the earlier one stays and its caller waits on.
  PostMessageW(second, WM_COMMAND, IDOK, 0);
  loop.run_until([&] { return second_closed; });
  EXPECT_EQ(closed_on, loop_thread);
  EXPECT_FALSE(first_closed);
  EXPECT_TRUE(IsWindow(first));
  PostMessageW(first, WM_COMMAND, IDOK, 0);
  loop.run_until([&] { return first_closed; });
}

TEST(Win32Dialogs, TheOpenDialogLeavesTheLoopFreeAndAnswersOnTheLoopThread) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok());
  const DWORD loop_thread = GetCurrentThreadId();
  bool answered = false;
  DWORD answered_on = 0;
  std::vector<std::string> paths = {"not answered"};
  win32::pick_files_async(nullptr, "Velloran test picker", loop, [&](std::vector<std::string> chosen) {
    paths = std::move(chosen);
    answered_on = GetCurrentThreadId();
    answered = true;
  });
  HWND dialog = wait_for_window(L"Velloran test picker");
  ASSERT_NE(dialog, nullptr);
  EXPECT_NE(GetWindowThreadProcessId(dialog, nullptr), loop_thread);
  bool ran = false;
  ASSERT_TRUE(loop.wake([&ran] { ran = true; }));
  loop.run_until([&ran] { return ran; });
  EXPECT_FALSE(answered);

  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);  // cancelled: no paths
  loop.run_until([&answered] { return answered; });
  EXPECT_EQ(answered_on, loop_thread);
  EXPECT_TRUE(paths.empty());
}

// Whether the notification area holds the icon of this window.
bool tray_icon_shown(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 1;
  data.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST(Win32Tray, TheTrayIconLeavesTheNotificationAreaWithItsOwner) {
  TraySpec spec;
  spec.tooltip = "Velloran";
  spec.menu = {{"show", "Show Velloran", true}, {"", "", true}, {"quit", "Quit and stop terminals", true}};
  for (std::size_t i = 0; i < kIconSide * kIconSide; ++i) spec.icon[i * 4 + 3] = 255;
  win32::MessageLoop loop;
  auto tray = win32::TrayIcon::create(spec, loop);
  ASSERT_TRUE(tray.ok()) << tray.error().text;
  const HWND window = (*tray)->window();
  EXPECT_TRUE(tray_icon_shown(window));
  tray->reset();
  EXPECT_FALSE(tray_icon_shown(window));
}

// Dispatches every message that waits on this thread, as a loop of the
// system's own would.
void pump_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

TEST(Win32ModalScope, HandedOverWorkWaitsForTheEndOfTheLastScope) {
  win32::MessageLoop loop;
  ASSERT_TRUE(loop.ready().ok());
  std::vector<std::string> order;
  {
    win32::ModalScope outer;
    EXPECT_TRUE(win32::in_modal_scope());
    ASSERT_TRUE(loop.wake([&] { order.push_back("held"); }));
    {
      win32::ModalScope inner;
      pump_messages();
    }
    pump_messages();
    EXPECT_TRUE(order.empty());
    // A nested wait of the loop's own gets the work it waits for, and what was held.
    bool done = false;
    ASSERT_TRUE(loop.wake([&] { done = true; }));
    loop.run_until([&] { return done; });
    EXPECT_EQ(order, std::vector<std::string>{"held"});
    EXPECT_TRUE(win32::in_modal_scope());
    ASSERT_TRUE(loop.wake([&] { order.push_back("later"); }));
    pump_messages();
    order.push_back("scope ends");
  }
  EXPECT_FALSE(win32::in_modal_scope());
  loop.run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"held", "scope ends", "later"}));
}

// What the menu test does from inside the menu's own loop, on its timer.
struct InsideTheMenu {
  win32::MessageLoop* loop = nullptr;
  HWND tray = nullptr;
  std::vector<std::string>* order = nullptr;
  int ticks = 0;
  bool modal = false;
  std::size_t seen = 0;
};
InsideTheMenu* inside_the_menu = nullptr;

void CALLBACK menu_tick(HWND, UINT, UINT_PTR timer, DWORD) {
  InsideTheMenu& inside = *inside_the_menu;
  if (++inside.ticks == 1) {
    inside.modal = win32::in_modal_scope();
    inside.loop->wake([order = inside.order] { order->push_back("task"); });
    PostMessageW(inside.tray, win32::kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, 1));
    return;
  }
  inside.seen = inside.order->size();
  KillTimer(nullptr, timer);
  EndMenu();
}

TEST(Win32Tray, EventsAndHandedOverWorkWaitForTheIconsMenuToClose) {
  TraySpec spec;
  spec.tooltip = "Velloran";
  spec.menu = {{"show", "Show Velloran", true}, {"quit", "Quit and stop terminals", true}};
  for (std::size_t i = 0; i < kIconSide * kIconSide; ++i) spec.icon[i * 4 + 3] = 255;
  std::vector<std::string> order;
  spec.on_icon = [&](const TrayIconEvent& event) {
    if (event.kind == TrayIconEvent::Kind::Click && event.state == TrayIconEvent::ButtonState::Released) {
      order.push_back("icon");
    }
  };
  spec.on_menu = [&](const std::string& id) { order.push_back("menu " + id); };
  win32::MessageLoop loop;
  auto tray = win32::TrayIcon::create(spec, loop);
  ASSERT_TRUE(tray.ok()) << tray.error().text;
  InsideTheMenu inside{&loop, (*tray)->window(), &order};
  inside_the_menu = &inside;
  ASSERT_NE(SetTimer(nullptr, 0, 20, menu_tick), 0u);
  // Opens the menu and returns when it has closed.
  SendMessageW((*tray)->window(), win32::kTrayCallbackMessage, 0, MAKELPARAM(WM_CONTEXTMENU, 1));
  inside_the_menu = nullptr;
  EXPECT_EQ(inside.ticks, 2);
  EXPECT_TRUE(inside.modal);
  EXPECT_EQ(inside.seen, 0u);  // neither ran inside the menu
  order.push_back("menu closed");
  loop.run_until([&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::string>{"menu closed", "task", "icon"}));
}

// A dragging program's data object: while its answer is awaited, COM goes
// on with the waiting thread's messages, and the loop is handed work.
class SlowDataObject final : public win32::ComObject<IDataObject, IID_IDataObject> {
 public:
  explicit SlowDataObject(win32::MessageLoop& loop, std::vector<std::string>& order) : loop_(loop), order_(order) {}
  HRESULT STDMETHODCALLTYPE GetData(FORMATETC*, STGMEDIUM*) override {
    loop_.wake([this] { order_.push_back("task"); });
    pump_messages();
    order_.push_back("answered");
    return DV_E_FORMATETC;
  }
  HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC*) override { return DV_E_FORMATETC; }
  HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

 private:
  ~SlowDataObject() override = default;
  win32::MessageLoop& loop_;
  std::vector<std::string>& order_;
};

// Reads the file list of what is dragged in and of what is dropped.
class ListingTarget final : public DropTarget {
 public:
  DropReply drag_enter(DataObject* data, DropPoint) override {
    (void)data->file_list();
    return {S_OK, DropEffect::Copy};
  }
  DropReply drag_over(DropPoint) override { return {S_OK, std::nullopt}; }
  void drag_leave() override {}
  DropReply drop(DataObject* data, DropPoint) override {
    (void)data->file_list();
    return {S_OK, DropEffect::Copy};
  }
};

TEST(Win32Drop, HandedOverWorkWaitsWhileTheDropWaitsForTheDraggingProgram) {
  win32::MessageLoop loop;
  ASSERT_EQ(loop.ole(), S_OK);
  std::vector<std::string> order;
  auto* data = new SlowDataObject(loop, order);
  IDropTarget* target = win32::make_ole_drop_target(std::make_shared<ListingTarget>());
  DWORD effect = DROPEFFECT_COPY;
  EXPECT_EQ(target->DragEnter(data, MK_LBUTTON, POINTL{1, 2}, &effect), S_OK);
  EXPECT_EQ(target->Drop(data, 0, POINTL{1, 2}, &effect), S_OK);
  order.push_back("dropped");
  loop.run_until([&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<std::string>{"answered", "answered", "dropped", "task", "task"}));
  EXPECT_EQ(target->Release(), 0u);
  EXPECT_EQ(data->Release(), 0u);
}

class Win32FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = std::filesystem::temp_directory_path() / "velloran-win32-files";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  std::filesystem::path folder;
};

TEST_F(Win32FilesTest, AFileBeingWrittenIsSharedAndItsFailuresAreTheSystemsOwnNumbers) {
  const std::string path = path_text(folder / "attachment.pdf");
  {
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error().text;
    const std::uint8_t bytes[] = {'%', 'P', 'D', 'F'};
    ASSERT_TRUE(file->write(bytes).ok());
    // Readers, writers and deleters are let in meanwhile.
    HANDLE reader = CreateFileW(win32::wide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE) << GetLastError();
    if (reader != INVALID_HANDLE_VALUE) CloseHandle(reader);
    ASSERT_TRUE(file->close().ok());
  }
  EXPECT_EQ(std::filesystem::file_size(folder / "attachment.pdf"), 4u);

  // Held open by another program without sharing: the system's own words.
  HANDLE held = CreateFileW(win32::wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto refused = OutputFile::create(path);
  CloseHandle(held);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, os_error_text(ERROR_SHARING_VIOLATION));
  auto in_missing_folder = OutputFile::create(path_text(folder / "gone" / "x.txt"));
  ASSERT_FALSE(in_missing_folder.ok());
  EXPECT_EQ(in_missing_folder.error().text, os_error_text(ERROR_PATH_NOT_FOUND));
}

// Removes a file or an empty folder at any depth.
void remove_long(const std::string& path, bool folder) {
  const std::wstring extended = L"\\\\?\\" + win32::wide(path);
  if (folder) {
    RemoveDirectoryW(extended.c_str());
  } else {
    DeleteFileW(extended.c_str());
  }
}

// Files saved for drops and exports live about 95 characters deep, and a
// mail item's name may be as long as a file system takes one: the shell's
// own file operations reach far beyond the old limit of 260.
TEST_F(Win32FilesTest, FilesAndFoldersFarBeyondTheOldPathLimit) {
  std::vector<std::string> folders;
  std::string deep = path_text(folder);
  for (char letter : {'a', 'b', 'c'}) {
    deep += "\\" + std::string(60, letter);
    folders.push_back(deep);
  }
  const Status made = make_folder_tree(deep);
  ASSERT_TRUE(made.ok()) << made.error().text;
  const std::string path = deep + "\\" + std::string(251, 'n') + ".msg";  // a name of 255 units
  ASSERT_GT(win32::wide(path).size(), 400u);
  {
    auto file = OutputFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error().text;
    const std::uint8_t bytes[] = {'m', 'a', 'i', 'l'};
    ASSERT_TRUE(file->write(bytes).ok());
    ASSERT_TRUE(file->close().ok());
  }
  auto read = read_small_file(path, 100);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "mail");
  // Replaced whole beside a temporary of its name and ".tmp", a name that fits.
  const std::string settings = deep + "\\" + std::string(240, 's') + ".json";
  const Status replaced = write_file_atomically(settings, "replaced");
  ASSERT_TRUE(replaced.ok()) << replaced.error().text;
  // Through a relative step and forward slashes, as the system resolves them.
  const std::string roundabout = folders[1] + "\\..\\" + std::string(60, 'b') + "/" + std::string(60, 'c') + "/" +
                                 std::string(240, 's') + ".json";
  read = read_small_file(roundabout, 100);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "replaced");
  // The service's log is opened there too.
  const std::string log = deep + "\\" + std::string(251, 'l') + ".log";
  {
    win32::ProcessLauncherWin32 launcher;
    auto opened = launcher.open_log_for_append(log);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
  }
  read = read_small_file(log, 100);
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(*read, "");

  // Longer than any file system takes a name: the system's own words.
  const auto too_long = OutputFile::create(deep + "\\" + std::string(259, 'x'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_THAT(too_long.error().text, ::testing::EndsWith(")"));
  EXPECT_NE(too_long.error().text.find("(os error "), std::string::npos) << too_long.error().text;

  remove_long(path, false);
  remove_long(settings, false);
  remove_long(log, false);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) remove_long(*it, true);
}

// Without it Windows scales the shell's windows as pictures and reports
// every monitor at 96 DPI, in pixels that are not the screen's.
TEST(Win32Monitors, TheProcessIsPerMonitorDpiAware) {
  win32::declare_dpi_awareness();
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetThreadDpiAwarenessContext()), DPI_AWARENESS_PER_MONITOR_AWARE);
}

}  // namespace
}  // namespace velloran
