// A stand-in for WebView2Loader.dll in the tests under Wine, which has no
// WebView2 runtime. It hands out environment, controller, web view,
// settings, event-argument, deferral and download-operation objects that
// implement the interfaces the shell asks for (every other method answers
// E_NOTIMPL and is recorded as such). Controllers make real child windows.
//
// The test talks to it through the environment:
//   VELLORAN_WEBVIEW2_DOUBLE_LOG       every call, one JSON object a line
//   VELLORAN_WEBVIEW2_DOUBLE_COMMANDS  a file of command lines the double
//                                      follows as they are appended
//   VELLORAN_WEBVIEW2_DOUBLE_DEVTOOLS  answers to DevTools methods, a line
//                                      each: method, a tab, then the result's
//                                      JSON, "!0x…" to complete with that
//                                      failure, "!!0x…" to fail at once, or
//                                      "!hang" never to complete; lines of
//                                      one method answer in turn, the last
//                                      one again and again
//   VELLORAN_WEBVIEW2_DOUBLE_FAIL      "environment" or "controller": that
//                                      creation completes with
//                                      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// Commands (fields separated by tabs; a view is the index of its controller
// in creation order, 0 the first):
//   navigation <view> <uri>            NavigationStarting, NavigationCompleted
//   new-window <view> <uri>            NewWindowRequested
//   download <view> <proposed path> <content>   DownloadStarting
//   download-state <download> <state>  the download's state changes (0, 1, 2);
//                                      completed writes the content to its
//                                      result path
//   inspect <view>                     logs the controller window's state
// VelloranDoubleCommand, exported, takes the same command line in-process.
#define CINTERFACE
#define COBJMACROS
// clang-format off
#include <windows.h>
#include <WebView2.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- text

std::string narrow(const wchar_t* text) {
  if (!text) return {};
  // With a length of -1 the first call counts the terminating zero, so n is the UTF-8 size plus
  // one; L"ab" gives n = 3. A null text was already turned into an empty string above.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // The string keeps n - 1 bytes and leaves the terminator out; a failed size query (n = 0) gives
  // an empty string.
  std::string out(n > 0 ? n - 1 : 0, '\0');
  // Writing n bytes into a string of n - 1 characters lands the final zero on the terminator
  // std::string already keeps. When n is 1 the text is empty and nothing needs converting.
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  // The length is passed explicitly, so no terminator is counted: "ab" gives n = 2, and empty
  // input gives an empty wstring.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

LPWSTR co_string(const std::wstring& text) {
  // Out-strings of COM methods go to the caller, who frees them with CoTaskMemFree; the extra
  // character holds the terminating zero.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (out) std::copy(text.c_str(), text.c_str() + text.size() + 1, out);
  return out;
}

std::string json_text(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string env(const char* name) {
  // An unset variable and an empty one read alike to every caller.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Always yields at least one field: an empty line gives one empty field, "a\t\tb" gives "a", "",
// "b", and a trailing tab adds a trailing empty field.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// --- the log

void log_line(const std::string& object, const std::string& call, const std::vector<std::string>& args = {}) {
  // The variable is read on every call, so logging is off whenever it is unset or empty.
  const std::string path = env("VELLORAN_WEBVIEW2_DOUBLE_LOG");
  if (path.empty()) return;
  // A line looks like {"object":"webview#0","call":"Navigate","args":["about:blank"]}.
  std::string line = "{\"object\":" + json_text(object) + ",\"call\":" + json_text(call) + ",\"args\":[";
  for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + json_text(args[i]);
  line += "]}\n";
  // Opening in append mode and closing after each line puts every record in the file before the
  // call returns, so the test can read the log while the double runs.
  if (FILE* file = std::fopen(path.c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

// --- the loop: work posted to a message-only window of the double, on the
// thread that made the environment (the shell's loop thread)

constexpr UINT kRun = WM_APP + 7;
// Timer id for polling the commands file every 20 ms.
constexpr UINT_PTR kCommandTimer = 1;
// The window and the queue are plain globals with no locking; tasks are only run by the thread
// that owns the window.
HWND g_queue_window = nullptr;
std::deque<std::function<void()>> g_queue;
void poll_commands();

// One kRun message drains the whole queue, including tasks that running tasks post, so later kRun
// messages may find it empty. Tasks run in the order they were posted.
LRESULT CALLBACK queue_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == kRun) {
    while (!g_queue.empty()) {
      // The task is moved out and popped before it runs, so a task that posts more work does not
      // disturb the front being executed.
      auto task = std::move(g_queue.front());
      g_queue.pop_front();
      task();
    }
    return 0;
  }
  if (message == WM_TIMER && w == kCommandTimer) {
    poll_commands();
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

// Created lazily by whichever thread first posts or gives a command; that thread's message loop
// then dispatches every queued task and timer tick. The early return means the class is registered
// once.
void ensure_queue() {
  if (g_queue_window) return;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = queue_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VelloranDoubleQueue";
  RegisterClassExW(&window_class);
  // HWND_MESSAGE makes a message-only window: it is never shown and only receives posted and timer
  // messages.
  g_queue_window = CreateWindowExW(0, L"VelloranDoubleQueue", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   window_class.hInstance, nullptr);
  // The timer starts only if the commands variable is set when the window is made; setting it
  // later has no effect.
  if (!env("VELLORAN_WEBVIEW2_DOUBLE_COMMANDS").empty()) SetTimer(g_queue_window, kCommandTimer, 20, nullptr);
}

// Later, as the runtime answers: never inside the call that asked.
void post(std::function<void()> task) {
  // Each task posts its own kRun. A message left over after an earlier drain finds an empty queue
  // and returns at once.
  ensure_queue();
  g_queue.push_back(std::move(task));
  PostMessageW(g_queue_window, kRun, 0, 0);
}

// --- objects

// Every object of the double: its table first, where COM expects it.
struct Object {
  // The table is the first member, so the object's address, read as an interface pointer, finds
  // its table there.
  const void* table = nullptr;
  // Starts at one: the creator holds that reference and hands it on or releases it.
  LONG references = 1;
  std::string name;
  // The interfaces this object answers to besides IUnknown; one table serves all of them.
  std::vector<const IID*> interfaces;
  // Called when the count reaches zero, to delete the object as its own derived type and drop what
  // it holds.
  void (*destroy)(Object*) = nullptr;
};

// Every interface is answered with the same pointer and a new reference. For the web view,
// ICoreWebView2 and its later versions all share the ICoreWebView2_4 table, whose leading methods
// are those of the earlier versions.
HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  for (const IID* known : self->interfaces) {
    if (IsEqualIID(iid, *known)) {
      *out = self;
      ++self->references;
      return S_OK;
    }
  }
  *out = nullptr;
  // IUnknown is accepted for every object, even though it is not in the list.
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = self;
    ++self->references;
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Counts are plain LONGs with no interlocked operations; objects are only touched from the loop
// thread.
ULONG STDMETHODCALLTYPE add_ref(Object* self) { return static_cast<ULONG>(++self->references); }

ULONG STDMETHODCALLTYPE release(Object* self) {
  // A release with the count already at zero or below is logged and ignored, so the count never
  // goes negative.
  if (self->references <= 0) {
    log_line(self->name, "over-release");
    return 0;
  }
  const LONG left = --self->references;
  // The release is logged before destroy runs, while the name still exists.
  if (left == 0) {
    log_line(self->name, "released");
    if (self->destroy) self->destroy(self);
  }
  return static_cast<ULONG>(left);
}

// Methods the shell does not use: E_NOTIMPL, and the log says which.
template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE unimplemented(Object* self) {
  // Slot is the index in the table, so 3 names the first method after IUnknown's three; the test
  // reads that number from the log.
  log_line(self->name, "unimplemented", {std::to_string(Slot)});
  return E_NOTIMPL;
}

template <class Table, std::size_t... Slots>
void fill_unimplemented(Table& table, std::index_sequence<Slots...>) {
  // The fold expression gives each slot its own instantiation, so the number logged always matches
  // the slot that was called.
  void** slots = reinterpret_cast<void**>(&table);
  ((slots[Slots] = reinterpret_cast<void*>(&unimplemented<Slots>)), ...);
}

// A table of unimplemented methods with IUnknown's three in place.
template <class Table>
Table base_table() {
  // The table must consist of pointers only, or the slot arithmetic below would not line up with
  // its members.
  static_assert(sizeof(Table) % sizeof(void*) == 0);
  Table table;
  // Every slot gets an E_NOTIMPL entry first; base_table then overwrites the IUnknown slots and
  // the callers overwrite the methods they implement.
  fill_unimplemented(table, std::make_index_sequence<sizeof(Table) / sizeof(void*)>());
  void** slots = reinterpret_cast<void**>(&table);
  // Slots 0 to 2 are QueryInterface, AddRef and Release in every COM table.
  slots[0] = reinterpret_cast<void*>(&query_interface);
  slots[1] = reinterpret_cast<void*>(&add_ref);
  slots[2] = reinterpret_cast<void*>(&release);
  return table;
}

template <class T>
T* self_of(void* pointer) {
  // Reverses how pointers are handed out: each object is created as T and given out as its Object
  // address, so the interface pointer casts back to Object and then down to T.
  return static_cast<T*>(reinterpret_cast<Object*>(pointer));
}

template <class T>
void destroy_as(Object* object) {
  delete static_cast<T*>(object);
}

// Member assignment makes the compiler check that each function matches the slot's declared
// signature.
#define SET(table, method, function) (table).method = function

// Handlers the shell registered for one event, by token.
template <class Handler>
struct Handlers {
  // Tokens only increase, so the ordered map gives handlers back in registration order.
  std::map<std::int64_t, Handler*> by_token;
  std::int64_t next = 1;

  // The handler is AddRef'd and kept until remove or clear. Tokens start at 1 and are not reused
  // within one event; a null handler or token fails with E_POINTER.
  HRESULT add(Handler* handler, EventRegistrationToken* token, const std::string& owner, const char* event) {
    if (!handler || !token) return E_POINTER;
    handler->lpVtbl->AddRef(handler);
    token->value = next++;
    by_token[token->value] = handler;
    log_line(owner, std::string("add_") + event, {std::to_string(token->value)});
    return S_OK;
  }
  // The removal is logged before the lookup, and an unknown or already removed token still returns
  // S_OK, so removing twice is harmless.
  HRESULT remove(EventRegistrationToken token, const std::string& owner, const char* event) {
    auto found = by_token.find(token.value);
    log_line(owner, std::string("remove_") + event, {std::to_string(token.value)});
    if (found == by_token.end()) return S_OK;
    found->second->lpVtbl->Release(found->second);
    by_token.erase(found);
    return S_OK;
  }
  // The walk goes over a copy, so registrations added or removed by the handlers being invoked do
  // not change the iteration in progress.
  std::vector<Handler*> all() const {
    std::vector<Handler*> list;
    for (auto& [token, handler] : by_token) list.push_back(handler);
    return list;
  }
  // Drops the reference taken in add for every handler still registered; the owners call this when
  // they are destroyed.
  void clear() {
    for (auto& [token, handler] : by_token) handler->lpVtbl->Release(handler);
    by_token.clear();
  }
};

// WebView and Controller point at each other, so both are declared before either is defined.
struct WebView;
struct Controller;
// A destroyed controller leaves a null slot rather than being erased, so later indices do not
// shift and view_at rejects that index.
std::vector<Controller*> g_controllers;  // by creation; a closed one stays (its index with it)

// --- settings

struct Settings : Object {};

// Settings are only logged, never stored; every getter stays in the E_NOTIMPL slots.
HRESULT setting(ICoreWebView2Settings* self, const char* name, BOOL value) {
  log_line(self_of<Settings>(self)->name, name, {value ? "true" : "false"});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE put_script(ICoreWebView2Settings* s, BOOL v) { return setting(s, "put_IsScriptEnabled", v); }
HRESULT STDMETHODCALLTYPE put_web_message(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_IsWebMessageEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_dialogs(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_AreDefaultScriptDialogsEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_status_bar(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_IsStatusBarEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_dev_tools(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_AreDevToolsEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_context_menus(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_AreDefaultContextMenusEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_host_objects(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_AreHostObjectsAllowed", v);
}
HRESULT STDMETHODCALLTYPE put_zoom_control(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_IsZoomControlEnabled", v);
}
HRESULT STDMETHODCALLTYPE put_error_page(ICoreWebView2Settings* s, BOOL v) {
  return setting(s, "put_IsBuiltInErrorPageEnabled", v);
}

const ICoreWebView2SettingsVtbl* settings_table() {
  // The table is built once, on first use, and all settings objects share it; the same pattern
  // makes every other table in this file.
  static const ICoreWebView2SettingsVtbl table = [] {
    auto t = base_table<ICoreWebView2SettingsVtbl>();
    SET(t, put_IsScriptEnabled, put_script);
    SET(t, put_IsWebMessageEnabled, put_web_message);
    SET(t, put_AreDefaultScriptDialogsEnabled, put_dialogs);
    SET(t, put_IsStatusBarEnabled, put_status_bar);
    SET(t, put_AreDevToolsEnabled, put_dev_tools);
    SET(t, put_AreDefaultContextMenusEnabled, put_context_menus);
    SET(t, put_AreHostObjectsAllowed, put_host_objects);
    SET(t, put_IsZoomControlEnabled, put_zoom_control);
    SET(t, put_IsBuiltInErrorPageEnabled, put_error_page);
    return t;
  }();
  return &table;
}

// --- deferral

struct Deferral : Object {
  // Only tells a repeated Complete apart; the second and later calls log "Complete again". Nothing
  // waits on a deferral.
  bool completed = false;
};

HRESULT STDMETHODCALLTYPE deferral_complete(ICoreWebView2Deferral* self) {
  auto* deferral = self_of<Deferral>(self);
  log_line(deferral->name, deferral->completed ? "Complete again" : "Complete");
  deferral->completed = true;
  return S_OK;
}

// Each GetDeferral makes a fresh deferral, and its one reference passes to the caller.
ICoreWebView2Deferral* make_deferral(const std::string& name) {
  static const ICoreWebView2DeferralVtbl table = [] {
    auto t = base_table<ICoreWebView2DeferralVtbl>();
    SET(t, Complete, deferral_complete);
    return t;
  }();
  auto* deferral = new Deferral;
  deferral->table = &table;
  deferral->name = name;
  deferral->interfaces = {&IID_ICoreWebView2Deferral};
  deferral->destroy = destroy_as<Deferral>;
  // The static cast finds the Object base and the reinterpret cast presents it as the interface,
  // pointing at its table member.
  return reinterpret_cast<ICoreWebView2Deferral*>(static_cast<Object*>(deferral));
}

// --- navigation event arguments

struct NavigationStarting : Object {
  // The URI being navigated to, copied into a new CoTaskMem string on each get_Uri call.
  std::wstring uri;
};

HRESULT STDMETHODCALLTYPE starting_uri(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri) {
  if (!uri) return E_POINTER;
  *uri = co_string(self_of<NavigationStarting>(self)->uri);
  return S_OK;
}

struct NavigationCompleted : Object {};

// Every navigation is reported successful.
HRESULT STDMETHODCALLTYPE completed_success(ICoreWebView2NavigationCompletedEventArgs*, BOOL* success) {
  if (!success) return E_POINTER;
  *success = TRUE;
  return S_OK;
}

// --- new-window event arguments

struct NewWindowArgs : Object {
  std::wstring uri;
  // Recorded so raise_new_window can log whether any handler claimed the request.
  BOOL handled = FALSE;
};

HRESULT STDMETHODCALLTYPE new_window_uri(ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri) {
  if (!uri) return E_POINTER;
  *uri = co_string(self_of<NewWindowArgs>(self)->uri);
  log_line(self_of<NewWindowArgs>(self)->name, "get_Uri");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled) {
  self_of<NewWindowArgs>(self)->handled = handled;
  log_line(self_of<NewWindowArgs>(self)->name, "put_Handled", {handled ? "true" : "false"});
  return S_OK;
}
// The offered web view is ignored and only the call is logged.
HRESULT STDMETHODCALLTYPE new_window_put_new_window(ICoreWebView2NewWindowRequestedEventArgs* self, ICoreWebView2*) {
  log_line(self_of<NewWindowArgs>(self)->name, "put_NewWindow");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_deferral(ICoreWebView2NewWindowRequestedEventArgs* self,
                                              ICoreWebView2Deferral** deferral) {
  if (!deferral) return E_POINTER;
  *deferral = make_deferral(self_of<NewWindowArgs>(self)->name + "/deferral");
  log_line(self_of<NewWindowArgs>(self)->name, "GetDeferral");
  return S_OK;
}

// --- downloads

struct Download : Object {
  // The position in g_downloads; the download-state command addresses downloads by this number.
  int index = 0;
  std::wstring result_path;
  std::string content;
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  Handlers<ICoreWebView2StateChangedEventHandler> state_changed;
};
// Downloads are never removed from this list or released from it, so download-state can reach any
// of them for the rest of the run.
std::vector<Download*> g_downloads;  // the double's own reference on each

HRESULT STDMETHODCALLTYPE download_add_state_changed(ICoreWebView2DownloadOperation* self,
                                                     ICoreWebView2StateChangedEventHandler* handler,
                                                     EventRegistrationToken* token) {
  auto* download = self_of<Download>(self);
  // The download's own name, such as download#0, tags these log lines, not the view's.
  return download->state_changed.add(handler, token, download->name, "StateChanged");
}
HRESULT STDMETHODCALLTYPE download_remove_state_changed(ICoreWebView2DownloadOperation* self,
                                                        EventRegistrationToken token) {
  auto* download = self_of<Download>(self);
  return download->state_changed.remove(token, download->name, "StateChanged");
}
HRESULT STDMETHODCALLTYPE download_state(ICoreWebView2DownloadOperation* self, COREWEBVIEW2_DOWNLOAD_STATE* state) {
  if (!state) return E_POINTER;
  *state = self_of<Download>(self)->state;
  log_line(self_of<Download>(self)->name, "get_State");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE download_result_path(ICoreWebView2DownloadOperation* self, LPWSTR* path) {
  if (!path) return E_POINTER;
  *path = co_string(self_of<Download>(self)->result_path);
  return S_OK;
}

// Handler references are dropped before the object is deleted.
void destroy_download(Object* object) {
  static_cast<Download*>(object)->state_changed.clear();
  delete static_cast<Download*>(object);
}

struct DownloadArgs : Object {
  // Taken in raise_download and dropped in destroy_download_args, so the operation outlives the
  // arguments.
  Download* download = nullptr;  // a reference
  BOOL handled = FALSE;
};

HRESULT STDMETHODCALLTYPE args_operation(ICoreWebView2DownloadStartingEventArgs* self,
                                         ICoreWebView2DownloadOperation** operation) {
  if (!operation) return E_POINTER;
  auto* args = self_of<DownloadArgs>(self);
  // The caller gets its own reference to the operation.
  ++args->download->references;
  *operation = reinterpret_cast<ICoreWebView2DownloadOperation*>(static_cast<Object*>(args->download));
  log_line(args->name, "get_DownloadOperation");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_get_path(ICoreWebView2DownloadStartingEventArgs* self, LPWSTR* path) {
  if (!path) return E_POINTER;
  *path = co_string(self_of<DownloadArgs>(self)->download->result_path);
  log_line(self_of<DownloadArgs>(self)->name, "get_ResultFilePath");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_put_path(ICoreWebView2DownloadStartingEventArgs* self, LPCWSTR path) {
  if (!path) return E_POINTER;
  auto* args = self_of<DownloadArgs>(self);
  // The new path is stored on the operation itself, so its get_ResultFilePath and the file written
  // on completion both use it.
  args->download->result_path = path;
  log_line(args->name, "put_ResultFilePath", {narrow(path)});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE args_put_handled(ICoreWebView2DownloadStartingEventArgs* self, BOOL handled) {
  self_of<DownloadArgs>(self)->handled = handled;
  log_line(self_of<DownloadArgs>(self)->name, "put_Handled", {handled ? "true" : "false"});
  return S_OK;
}

void destroy_download_args(Object* object) {
  auto* args = static_cast<DownloadArgs*>(object);
  release(args->download);
  delete args;
}

// --- the web view

struct DevToolsAnswer {
  // Result completes the call with S_OK and the JSON. Failure completes it with the code and empty
  // JSON. FailAtOnce returns the code from the call itself without invoking the handler. Hang
  // keeps the handler and never invokes it.
  enum class Kind { Result, Failure, FailAtOnce, Hang } kind = Kind::Result;
  HRESULT code = S_OK;
  std::wstring json;
};

// Shared by every view and kept across the run; a call uses up a turn only when its method has at
// least one line.
std::map<std::string, std::size_t> g_devtools_calls;  // per method, for the answers' turns

bool devtools_answer(const std::string& method, DevToolsAnswer& answer) {
  // The file is read afresh on every call, so the test may change answers mid-run; an unset
  // variable gives a stream that fails to open, hence no lines.
  std::ifstream table(env("VELLORAN_WEBVIEW2_DOUBLE_DEVTOOLS"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) {
    // A trailing CR is dropped so files with CRLF line ends match too.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t tab = line.find('\t');
    // The text before the first tab must be the whole method name: "Page.navigate\t{}" answers
    // Page.navigate but not Page.nav.
    if (tab != std::string::npos && line.compare(0, tab, method) == 0 && tab == method.size()) {
      lines.push_back(line.substr(tab + 1));
    }
  }
  if (lines.empty()) return false;
  // With lines A and B for one method, calls 0, 1 and 2 get A, B and B, since the turn is clamped
  // to the last line.
  const std::size_t turn = g_devtools_calls[method]++;
  const std::string& text = lines[std::min(turn, lines.size() - 1)];
  if (text == "!hang") {
    answer.kind = DevToolsAnswer::Kind::Hang;
  } else if (text.rfind("!!", 0) == 0) {
    answer.kind = DevToolsAnswer::Kind::FailAtOnce;
    // The unsigned value is cast to HRESULT bit for bit, so a value with the top bit set becomes a
    // failing HRESULT.
    answer.code = static_cast<HRESULT>(std::stoul(text.substr(2), nullptr, 16));
  } else if (text.rfind("!", 0) == 0) {
    answer.kind = DevToolsAnswer::Kind::Failure;
    answer.code = static_cast<HRESULT>(std::stoul(text.substr(1), nullptr, 16));
  } else {
    answer.json = widen(text);
  }
  return true;
}

struct WebView : Object {
  Controller* controller = nullptr;  // not a reference: the controller owns the view
  // The view holds one reference to its settings, dropped in destroy_view.
  Settings* settings = nullptr;
  // Starts as about:blank and takes each navigated URI; Reload navigates to it again.
  std::wstring source;
  // Set by the controller's Close. Afterwards most methods fail with closed_error, but removing
  // event handlers still works.
  bool closed = false;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window;
  Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> web_resource;
  // Handlers of calls answered with !hang: each holds a reference until the view is destroyed.
  std::vector<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*> hanging;
  int index = 0;

  // The view's Object address presented as ICoreWebView2, passed as the sender to event handlers.
  ICoreWebView2* com() { return reinterpret_cast<ICoreWebView2*>(static_cast<Object*>(this)); }
};

// What methods of a closed view or controller return.
HRESULT closed_error() { return HRESULT_FROM_WIN32(ERROR_INVALID_STATE); }

// Raises both events synchronously inside this call: Navigate reaches it through the queue, while
// the navigation command calls it directly. A closed view raises nothing.
void raise_navigation(WebView* view, const std::wstring& uri) {
  if (view->closed) return;
  static const ICoreWebView2NavigationStartingEventArgsVtbl starting_table = [] {
    auto t = base_table<ICoreWebView2NavigationStartingEventArgsVtbl>();
    SET(t, get_Uri, starting_uri);
    return t;
  }();
  static const ICoreWebView2NavigationCompletedEventArgsVtbl completed_table = [] {
    auto t = base_table<ICoreWebView2NavigationCompletedEventArgsVtbl>();
    SET(t, get_IsSuccess, completed_success);
    return t;
  }();
  ++view->references;  // alive through its own handlers
  auto* starting = new NavigationStarting;
  starting->table = &starting_table;
  starting->name = view->name + "/navigation-starting";
  starting->interfaces = {&IID_ICoreWebView2NavigationStartingEventArgs};
  starting->destroy = destroy_as<NavigationStarting>;
  starting->uri = uri;
  // The source changes before the starting handlers run, so get_Source called inside them already
  // returns the new URI.
  view->source = uri;
  for (auto* handler : view->navigation_starting.all()) {
    handler->lpVtbl->Invoke(handler, view->com(),
                            reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(static_cast<Object*>(starting)));
  }
  // The creator's reference goes once the handlers are done; a handler that kept its own reference
  // keeps the arguments alive.
  release(starting);
  auto* completed = new NavigationCompleted;
  completed->table = &completed_table;
  completed->name = view->name + "/navigation-completed";
  completed->interfaces = {&IID_ICoreWebView2NavigationCompletedEventArgs};
  completed->destroy = destroy_as<NavigationCompleted>;
  for (auto* handler : view->navigation_completed.all()) {
    handler->lpVtbl->Invoke(
        handler, view->com(), reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(static_cast<Object*>(completed)));
  }
  release(completed);
  // Drops the reference taken above; this may destroy the view if nothing else holds it.
  release(view);
}

HRESULT STDMETHODCALLTYPE view_settings(ICoreWebView2_4* self, ICoreWebView2Settings** settings) {
  auto* view = self_of<WebView>(self);
  if (!settings) return E_POINTER;
  if (view->closed) return closed_error();
  // The caller gets its own reference; the view keeps its own.
  ++view->settings->references;
  *settings = reinterpret_cast<ICoreWebView2Settings*>(static_cast<Object*>(view->settings));
  log_line(view->name, "get_Settings");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_source(ICoreWebView2_4* self, LPWSTR* uri) {
  auto* view = self_of<WebView>(self);
  if (!uri) return E_POINTER;
  if (view->closed) return closed_error();
  *uri = co_string(view->source);
  return S_OK;
}
// Returns before any event fires, and the events come later from the queue. The reference taken
// here keeps the view alive until the task runs, and a view closed meanwhile raises nothing.
HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2_4* self, LPCWSTR uri) {
  auto* view = self_of<WebView>(self);
  if (!uri) return E_POINTER;
  if (view->closed) return closed_error();
  log_line(view->name, "Navigate", {narrow(uri)});
  ++view->references;
  post([view, target = std::wstring(uri)] {
    raise_navigation(view, target);
    release(view);
  });
  return S_OK;
}
// The URI is read when the task runs, not when Reload is called, so a navigation in between
// changes what is reloaded.
HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2_4* self) {
  auto* view = self_of<WebView>(self);
  if (view->closed) return closed_error();
  log_line(view->name, "Reload");
  ++view->references;
  post([view] {
    raise_navigation(view, view->source);
    release(view);
  });
  return S_OK;
}
// The script is only logged; the handler, held until the queued task runs, always receives S_OK
// and the JSON text null.
HRESULT STDMETHODCALLTYPE view_execute_script(ICoreWebView2_4* self, LPCWSTR script,
                                              ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  auto* view = self_of<WebView>(self);
  if (!script) return E_POINTER;
  if (view->closed) return closed_error();
  log_line(view->name, "ExecuteScript", {narrow(script)});
  if (handler) {
    handler->lpVtbl->AddRef(handler);
    post([handler] {
      handler->lpVtbl->Invoke(handler, S_OK, L"null");
      handler->lpVtbl->Release(handler);
    });
  }
  return S_OK;
}
// Every added script receives the same id, "1".
HRESULT STDMETHODCALLTYPE view_add_script(ICoreWebView2_4* self, LPCWSTR script,
                                          ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  auto* view = self_of<WebView>(self);
  if (!script) return E_POINTER;
  if (view->closed) return closed_error();
  log_line(view->name, "AddScriptToExecuteOnDocumentCreated", {narrow(script)});
  if (handler) {
    handler->lpVtbl->AddRef(handler);
    post([handler] {
      handler->lpVtbl->Invoke(handler, S_OK, L"1");
      handler->lpVtbl->Release(handler);
    });
  }
  return S_OK;
}
// With lines "Page.enable\t{}" then "Page.enable\t!hang", the first call completes later with {}
// and every later call hangs. A method with no line completes with E_FAIL. A null handler is
// accepted unless the answer is to fail at once.
HRESULT STDMETHODCALLTYPE view_devtools(ICoreWebView2_4* self, LPCWSTR method, LPCWSTR params,
                                        ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) {
  auto* view = self_of<WebView>(self);
  if (!method || !params) return E_POINTER;
  if (view->closed) return closed_error();
  const std::string name = narrow(method);
  log_line(view->name, "CallDevToolsProtocolMethod", {name, narrow(params)});
  DevToolsAnswer answer;
  if (!devtools_answer(name, answer)) {
    answer.kind = DevToolsAnswer::Kind::Failure;
    answer.code = E_FAIL;
  }
  // This returns before the handler is AddRef'd, so nothing of it is kept.
  if (answer.kind == DevToolsAnswer::Kind::FailAtOnce) return answer.code;
  if (!handler) return S_OK;
  handler->lpVtbl->AddRef(handler);
  if (answer.kind == DevToolsAnswer::Kind::Hang) {
    view->hanging.push_back(handler);  // released with the view, never called
    return S_OK;
  }
  // The answer is copied into the task, so its JSON lives until the handler has run.
  post([handler, answer] {
    // A completing failure passes an empty string rather than null for the JSON.
    handler->lpVtbl->Invoke(handler, answer.kind == DevToolsAnswer::Kind::Failure ? answer.code : S_OK,
                            answer.kind == DevToolsAnswer::Kind::Failure ? L"" : answer.json.c_str());
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

// Defines view_add_<member> and view_remove_<member> for one event. Adding is refused on a closed
// view, but removing is not, so the shell can unregister after Close.
#define EVENT_METHODS(event, member, handler_type)                                                                  \
  HRESULT STDMETHODCALLTYPE view_add_##member(ICoreWebView2_4* self, handler_type* handler,                          \
                                              EventRegistrationToken* token) {                                       \
    auto* view = self_of<WebView>(self);                                                                             \
    if (view->closed) return closed_error();                                                                         \
    return view->member.add(handler, token, view->name, event);                                                      \
  }                                                                                                                  \
  HRESULT STDMETHODCALLTYPE view_remove_##member(ICoreWebView2_4* self, EventRegistrationToken token) {              \
    auto* view = self_of<WebView>(self);                                                                             \
    return view->member.remove(token, view->name, event);                                                            \
  }

// Five add and remove pairs come from these lines, one for each event the view table wires up.
EVENT_METHODS("NavigationStarting", navigation_starting, ICoreWebView2NavigationStartingEventHandler)
EVENT_METHODS("NavigationCompleted", navigation_completed, ICoreWebView2NavigationCompletedEventHandler)
EVENT_METHODS("NewWindowRequested", new_window, ICoreWebView2NewWindowRequestedEventHandler)
EVENT_METHODS("DownloadStarting", download_starting, ICoreWebView2DownloadStartingEventHandler)
EVENT_METHODS("WebResourceRequested", web_resource, ICoreWebView2WebResourceRequestedEventHandler)

HRESULT STDMETHODCALLTYPE view_add_filter(ICoreWebView2_4* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  // The filter is only logged, even on a closed view; no command raises WebResourceRequested.
  auto* view = self_of<WebView>(self);
  if (!uri) return E_POINTER;
  log_line(view->name, "AddWebResourceRequestedFilter", {narrow(uri), std::to_string(static_cast<int>(context))});
  return S_OK;
}

// Drops every handler reference the view still holds, the hanging DevTools handlers and its
// settings reference; the settings survive only if the shell holds one too.
void destroy_view(Object* object) {
  auto* view = static_cast<WebView*>(object);
  view->navigation_starting.clear();
  view->navigation_completed.clear();
  view->new_window.clear();
  view->download_starting.clear();
  view->web_resource.clear();
  for (auto* handler : view->hanging) handler->lpVtbl->Release(handler);
  release(view->settings);
  delete view;
}

const ICoreWebView2_4Vtbl* view_table() {
  static const ICoreWebView2_4Vtbl table = [] {
    // Slots the table does not name keep base_table's E_NOTIMPL entries.
    auto t = base_table<ICoreWebView2_4Vtbl>();
    SET(t, get_Settings, view_settings);
    SET(t, get_Source, view_source);
    SET(t, Navigate, view_navigate);
    SET(t, Reload, view_reload);
    SET(t, ExecuteScript, view_execute_script);
    SET(t, AddScriptToExecuteOnDocumentCreated, view_add_script);
    SET(t, CallDevToolsProtocolMethod, view_devtools);
    SET(t, add_NavigationStarting, view_add_navigation_starting);
    SET(t, remove_NavigationStarting, view_remove_navigation_starting);
    SET(t, add_NavigationCompleted, view_add_navigation_completed);
    SET(t, remove_NavigationCompleted, view_remove_navigation_completed);
    SET(t, add_NewWindowRequested, view_add_new_window);
    SET(t, remove_NewWindowRequested, view_remove_new_window);
    SET(t, add_DownloadStarting, view_add_download_starting);
    SET(t, remove_DownloadStarting, view_remove_download_starting);
    SET(t, add_WebResourceRequested, view_add_web_resource);
    SET(t, remove_WebResourceRequested, view_remove_web_resource);
    SET(t, AddWebResourceRequestedFilter, view_add_filter);
    return t;
  }();
  return &table;
}

// --- the controller, with a real child window of the parent

struct Controller : Object {
  WebView* view = nullptr;  // one reference
  // The parent given at creation; inspect maps the child's frame into its client coordinates.
  HWND parent = nullptr;
  // Null once Close has destroyed the window.
  HWND window = nullptr;
  // Empty until put_Bounds, so the "created" log line reads 0,0,0,0.
  RECT bounds{};
  // TRUE to match the WS_VISIBLE the child window is created with.
  BOOL visible = TRUE;
  BOOL allow_external_drop = TRUE;
  // Opaque white by default; put_DefaultBackgroundColor only records and logs the value.
  COREWEBVIEW2_COLOR background{255, 255, 255, 255};
  bool closed = false;
  int index = 0;
};

LRESULT CALLBACK view_window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  // Claiming the background erased stops the default handling from painting it; the class
  // registers no brush either.
  if (message == WM_ERASEBKGND) return 1;
  return DefWindowProcW(window, message, w, l);
}

// The class is registered once per process through the static initializer. The child is created
// visible but with zero size until put_Bounds moves it.
HWND make_view_window(HWND parent) {
  static const bool registered = [] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = view_window_proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"VelloranDoubleWebView";
    return RegisterClassExW(&window_class) != 0;
  }();
  (void)registered;
  return CreateWindowExW(0, L"VelloranDoubleWebView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                         parent, nullptr, GetModuleHandleW(nullptr), nullptr);
}

// Prints left, top, width and height: {10, 20, 110, 70} gives "10,20,100,50".
std::string rect_text(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right - r.left) + "," +
         std::to_string(r.bottom - r.top);
}

// Declares c for the method and returns closed_error if the controller is closed, so every method
// using it fails after Close, Close included.
#define LIVE_CONTROLLER(c)                \
  auto* c = self_of<Controller>(self);    \
  if (c->closed) return closed_error()

HRESULT STDMETHODCALLTYPE controller_get_visible(ICoreWebView2Controller4* self, BOOL* visible) {
  LIVE_CONTROLLER(c);
  if (!visible) return E_POINTER;
  *visible = c->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(ICoreWebView2Controller4* self, BOOL visible) {
  LIVE_CONTROLLER(c);
  c->visible = visible;
  // SW_SHOWNA shows the child without activating it.
  ShowWindow(c->window, visible ? SW_SHOWNA : SW_HIDE);
  log_line(c->name, "put_IsVisible", {visible ? "true" : "false"});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(ICoreWebView2Controller4* self, RECT* bounds) {
  LIVE_CONTROLLER(c);
  if (!bounds) return E_POINTER;
  *bounds = c->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(ICoreWebView2Controller4* self, RECT bounds) {
  LIVE_CONTROLLER(c);
  c->bounds = bounds;
  // Bounds are in the parent's client coordinates, and the window is repainted at its new place.
  MoveWindow(c->window, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
  log_line(c->name, "put_Bounds", {rect_text(bounds)});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_move_focus(ICoreWebView2Controller4* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  LIVE_CONTROLLER(c);
  log_line(c->name, "MoveFocus", {std::to_string(static_cast<int>(reason))});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_parent(ICoreWebView2Controller4* self, HWND* parent) {
  LIVE_CONTROLLER(c);
  if (!parent) return E_POINTER;
  *parent = c->parent;
  log_line(c->name, "get_ParentWindow");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_notify_moved(ICoreWebView2Controller4* self) {
  LIVE_CONTROLLER(c);
  log_line(c->name, "NotifyParentWindowPositionChanged");
  return S_OK;
}
// Marks the view closed as well and destroys the child window, but the controller object lives on
// until its last release, and its slot in g_controllers stays.
HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller4* self) {
  LIVE_CONTROLLER(c);
  log_line(c->name, "Close");
  c->closed = true;
  c->view->closed = true;
  DestroyWindow(c->window);
  c->window = nullptr;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_web_view(ICoreWebView2Controller4* self, ICoreWebView2** view) {
  LIVE_CONTROLLER(c);
  if (!view) return E_POINTER;
  // The caller gets its own reference; the controller keeps the one it owns.
  ++c->view->references;
  *view = c->view->com();
  log_line(c->name, "get_CoreWebView2");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_background(ICoreWebView2Controller4* self, COREWEBVIEW2_COLOR colour) {
  LIVE_CONTROLLER(c);
  c->background = colour;
  // Logged as R,G,B,A in decimal.
  log_line(c->name, "put_DefaultBackgroundColor",
           {std::to_string(colour.R) + "," + std::to_string(colour.G) + "," + std::to_string(colour.B) + "," +
            std::to_string(colour.A)});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_drop(ICoreWebView2Controller4* self, BOOL* allowed) {
  LIVE_CONTROLLER(c);
  if (!allowed) return E_POINTER;
  *allowed = c->allow_external_drop;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_drop(ICoreWebView2Controller4* self, BOOL allowed) {
  LIVE_CONTROLLER(c);
  c->allow_external_drop = allowed;
  log_line(c->name, "put_AllowExternalDrop", {allowed ? "true" : "false"});
  return S_OK;
}

// Destroys the child only if Close has not already done so. Clearing the view's back pointer makes
// inspect report it closed, and the view itself survives if the shell still holds it.
void destroy_controller(Object* object) {
  auto* c = static_cast<Controller*>(object);
  if (c->window) DestroyWindow(c->window);
  c->view->controller = nullptr;
  release(c->view);
  // The slot is set to null rather than erased, so later controllers keep their indices.
  for (auto*& known : g_controllers) {
    if (known == c) known = nullptr;
  }
  delete c;
}

const ICoreWebView2Controller4Vtbl* controller_table() {
  static const ICoreWebView2Controller4Vtbl table = [] {
    auto t = base_table<ICoreWebView2Controller4Vtbl>();
    SET(t, get_IsVisible, controller_get_visible);
    SET(t, put_IsVisible, controller_put_visible);
    SET(t, get_Bounds, controller_get_bounds);
    SET(t, put_Bounds, controller_put_bounds);
    SET(t, MoveFocus, controller_move_focus);
    SET(t, get_ParentWindow, controller_get_parent);
    SET(t, NotifyParentWindowPositionChanged, controller_notify_moved);
    SET(t, Close, controller_close);
    SET(t, get_CoreWebView2, controller_web_view);
    SET(t, put_DefaultBackgroundColor, controller_put_background);
    SET(t, get_AllowExternalDrop, controller_get_drop);
    SET(t, put_AllowExternalDrop, controller_put_drop);
    return t;
  }();
  return &table;
}

// The index is the list size before the push, so the first controller is 0. The controller starts
// with one reference for the caller, the view's one reference belongs to the controller, and the
// settings' one reference belongs to the view.
Controller* make_controller(HWND parent) {
  auto* settings = new Settings;
  auto* view = new WebView;
  auto* c = new Controller;
  c->index = static_cast<int>(g_controllers.size());
  g_controllers.push_back(c);
  settings->table = settings_table();
  settings->name = "settings#" + std::to_string(c->index);
  settings->interfaces = {&IID_ICoreWebView2Settings};
  settings->destroy = destroy_as<Settings>;
  view->table = view_table();
  view->name = "webview#" + std::to_string(c->index);
  // QueryInterface for any of these returns the same object, served by the one ICoreWebView2_4
  // table.
  view->interfaces = {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_3, &IID_ICoreWebView2_4};
  view->destroy = destroy_view;
  view->settings = settings;
  view->controller = c;
  view->index = c->index;
  view->source = L"about:blank";
  c->table = controller_table();
  c->name = "controller#" + std::to_string(c->index);
  c->interfaces = {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2, &IID_ICoreWebView2Controller3,
                   &IID_ICoreWebView2Controller4};
  c->destroy = destroy_controller;
  c->view = view;
  c->parent = parent;
  // The child exists from creation, visible and of zero size, before the shell receives the
  // controller.
  c->window = make_view_window(parent);
  return c;
}

// --- the environment

struct Environment : Object {};

// A null handler or a parent that is not a window fails at once. Otherwise the result always comes
// later from the queue, and the FAIL variable is read when that task runs, not when the call is
// made.
HRESULT STDMETHODCALLTYPE environment_create_controller(ICoreWebView2Environment* self, HWND parent,
                                                        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  auto* environment = self_of<Environment>(self);
  if (!handler) return E_POINTER;
  if (!IsWindow(parent)) return E_INVALIDARG;
  log_line(environment->name, "CreateCoreWebView2Controller");
  handler->lpVtbl->AddRef(handler);
  post([handler, parent] {
    if (env("VELLORAN_WEBVIEW2_DOUBLE_FAIL") == "controller") {
      handler->lpVtbl->Invoke(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      Controller* c = make_controller(parent);
      log_line(c->name, "created", {rect_text(c->bounds)});
      handler->lpVtbl->Invoke(handler, S_OK, reinterpret_cast<ICoreWebView2Controller*>(static_cast<Object*>(c)));
      release(c);  // the shell keeps its own
    }
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

// The environment implements only CreateCoreWebView2Controller; its one reference goes to the
// caller.
ICoreWebView2Environment* make_environment() {
  static const ICoreWebView2EnvironmentVtbl table = [] {
    auto t = base_table<ICoreWebView2EnvironmentVtbl>();
    SET(t, CreateCoreWebView2Controller, environment_create_controller);
    return t;
  }();
  auto* environment = new Environment;
  environment->table = &table;
  environment->name = "environment";
  environment->interfaces = {&IID_ICoreWebView2Environment};
  environment->destroy = destroy_as<Environment>;
  return reinterpret_cast<ICoreWebView2Environment*>(static_cast<Object*>(environment));
}

// --- commands

WebView* view_at(const std::string& index) {
  // Text that is not a number throws, which run_command catches. A number past the list, or the
  // slot of a destroyed controller, gives null.
  const auto n = static_cast<std::size_t>(std::stoul(index));
  if (n >= g_controllers.size() || !g_controllers[n]) return nullptr;
  return g_controllers[n]->view;
}

// Raised synchronously inside the command. Whether any handler set Handled is logged after all of
// them have run.
void raise_new_window(WebView* view, const std::string& uri) {
  static const ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
    auto t = base_table<ICoreWebView2NewWindowRequestedEventArgsVtbl>();
    SET(t, get_Uri, new_window_uri);
    SET(t, put_Handled, new_window_put_handled);
    SET(t, put_NewWindow, new_window_put_new_window);
    SET(t, GetDeferral, new_window_deferral);
    return t;
  }();
  auto* args = new NewWindowArgs;
  args->table = &table;
  args->name = view->name + "/new-window";
  args->interfaces = {&IID_ICoreWebView2NewWindowRequestedEventArgs};
  args->destroy = destroy_as<NewWindowArgs>;
  args->uri = widen(uri);
  for (auto* handler : view->new_window.all()) {
    handler->lpVtbl->Invoke(handler, view->com(),
                            reinterpret_cast<ICoreWebView2NewWindowRequestedEventArgs*>(static_cast<Object*>(args)));
  }
  log_line(args->name, "raised", {args->handled ? "handled" : "not handled"});
  release(args);
}

// The download starts with one reference, kept by g_downloads, and the arguments take a second.
// After release(args) only that one and any taken by the shell through get_DownloadOperation
// remain.
void raise_download(WebView* view, const std::string& path, const std::string& content) {
  static const ICoreWebView2DownloadOperationVtbl operation_table = [] {
    auto t = base_table<ICoreWebView2DownloadOperationVtbl>();
    SET(t, add_StateChanged, download_add_state_changed);
    SET(t, remove_StateChanged, download_remove_state_changed);
    SET(t, get_State, download_state);
    SET(t, get_ResultFilePath, download_result_path);
    return t;
  }();
  static const ICoreWebView2DownloadStartingEventArgsVtbl args_table = [] {
    auto t = base_table<ICoreWebView2DownloadStartingEventArgsVtbl>();
    SET(t, get_DownloadOperation, args_operation);
    SET(t, get_ResultFilePath, args_get_path);
    SET(t, put_ResultFilePath, args_put_path);
    SET(t, put_Handled, args_put_handled);
    return t;
  }();
  auto* download = new Download;
  download->table = &operation_table;
  // The index is the list size before the push, so download numbers run 0, 1, 2 across all views.
  download->index = static_cast<int>(g_downloads.size());
  download->name = "download#" + std::to_string(download->index);
  download->interfaces = {&IID_ICoreWebView2DownloadOperation};
  download->destroy = destroy_download;
  download->result_path = widen(path);
  download->content = content;
  g_downloads.push_back(download);
  auto* args = new DownloadArgs;
  args->table = &args_table;
  args->name = view->name + "/download-starting";
  args->interfaces = {&IID_ICoreWebView2DownloadStartingEventArgs};
  args->destroy = destroy_download_args;
  args->download = download;
  ++download->references;
  for (auto* handler : view->download_starting.all()) {
    handler->lpVtbl->Invoke(handler, view->com(),
                            reinterpret_cast<ICoreWebView2DownloadStartingEventArgs*>(static_cast<Object*>(args)));
  }
  // Logged after the handlers, so the path shows any change made through put_ResultFilePath.
  log_line(args->name, "raised",
           {args->handled ? "handled" : "not handled", narrow(download->result_path.c_str()), download->name});
  release(args);
}

// Any int is stored as the state without a range check. For COMPLETED the content is written
// first, overwriting any existing file, so handlers already find the file at the result path.
void change_download_state(Download* download, int state) {
  download->state = static_cast<COREWEBVIEW2_DOWNLOAD_STATE>(state);
  if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    HANDLE file = CreateFileW(download->result_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      WriteFile(file, download->content.data(), static_cast<DWORD>(download->content.size()), &written, nullptr);
      CloseHandle(file);
    } else {
      log_line(download->name, "write failed", {std::to_string(GetLastError())});
    }
  }
  auto* operation = reinterpret_cast<ICoreWebView2DownloadOperation*>(static_cast<Object*>(download));
  // Handlers receive the operation as sender and null for the arguments.
  for (auto* handler : download->state_changed.all()) handler->lpVtbl->Invoke(handler, operation, nullptr);
  log_line(download->name, "state changed", {std::to_string(state)});
}

void inspect(WebView* view) {
  Controller* c = view->controller;
  // Both a destroyed controller and a closed one, whose window is gone, report "closed".
  if (!c || !c->window) {
    log_line(view->name, "inspect", {"closed"});
    return;
  }
  RECT frame{};
  GetWindowRect(c->window, &frame);
  // A RECT is two POINTs, so this maps both corners from screen to parent client coordinates.
  MapWindowPoints(HWND_DESKTOP, c->parent, reinterpret_cast<POINT*>(&frame), 2);
  // Its place among its siblings, 0 the top.
  int place = 0;
  // Counts the siblings above the child in z-order: two windows above it give place 2.
  for (HWND sibling = GetWindow(c->window, GW_HWNDFIRST); sibling && sibling != c->window;
       sibling = GetWindow(sibling, GW_HWNDNEXT)) {
    ++place;
  }
  // The presence of this window property is taken to mean the child is registered as a drop
  // target.
  const bool drop_target = GetPropW(c->window, L"OleDropTargetInterface") != nullptr;
  log_line(view->name, "inspect",
           {IsWindowVisible(c->window) ? "visible" : "hidden", rect_text(frame), std::to_string(place),
            drop_target ? "drop target" : "no drop target"});
}

void run_command(const std::string& line) {
  // split_tabs always returns at least one field, so fields[0] exists even for an empty line.
  const auto fields = split_tabs(line);
  // Every command is logged before it is checked, bad ones included.
  log_line("double", "command", fields);
  const std::string& name = fields[0];
  try {
    // download-state is handled before the view lookup because its second field is a download
    // index, not a view; an index past the list is ignored without a log line.
    if (name == "download-state" && fields.size() >= 3) {
      const auto n = static_cast<std::size_t>(std::stoul(fields[1]));
      if (n < g_downloads.size()) change_download_state(g_downloads[n], std::stoi(fields[2]));
      return;
    }
    WebView* view = fields.size() >= 2 ? view_at(fields[1]) : nullptr;
    // Fewer than two fields, a number past the list or a destroyed controller ends here;
    // "navigation\t0" with a missing URI gets past this check and is logged as unknown below.
    if (!view) {
      log_line("double", "no such view", fields);
      return;
    }
    if (name == "navigation" && fields.size() >= 3) {
      raise_navigation(view, widen(fields[2]));
    } else if (name == "new-window" && fields.size() >= 3) {
      raise_new_window(view, fields[2]);
    } else if (name == "download" && fields.size() >= 3) {
      // The content field is optional; without it the completed file is empty.
      raise_download(view, fields[2], fields.size() >= 4 ? fields[3] : "");
    } else if (name == "inspect") {
      inspect(view);
    } else {
      log_line("double", "unknown command", fields);
    }
  } catch (const std::exception&) {
    log_line("double", "bad command", fields);
  }
}

// The byte offset of the first unread character in the commands file; it persists across polls and
// only moves past whole lines.
std::size_t g_commands_read = 0;

void poll_commands() {
  // The whole file is reread on each timer tick; a file not there yet is simply tried again on the
  // next tick.
  std::ifstream file(env("VELLORAN_WEBVIEW2_DOUBLE_COMMANDS"), std::ios::binary);
  if (!file) return;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Only whole lines: the test may be writing the next one.
  while (g_commands_read < text.size()) {
    const std::size_t end = text.find('\n', g_commands_read);
    // A line with no newline yet is left for a later poll, and the offset stays before it.
    if (end == std::string::npos) return;
    std::string line = text.substr(g_commands_read, end - g_commands_read);
    g_commands_read = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are consumed but run nothing.
    if (!line.empty()) run_command(line);
  }
}

}  // namespace

// The loader entry point: the folders and options are only logged. The result always comes from
// the queue of the calling thread, so that thread must pump messages. A null handler fails at
// once.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  log_line("loader", "CreateCoreWebView2EnvironmentWithOptions",
           {browser_folder ? narrow(browser_folder) : "(null)", user_data_folder ? narrow(user_data_folder) : "(null)",
            options ? "options" : "(null)"});
  if (!handler) return E_POINTER;
  handler->lpVtbl->AddRef(handler);
  post([handler] {
    if (env("VELLORAN_WEBVIEW2_DOUBLE_FAIL") == "environment") {
      handler->lpVtbl->Invoke(handler, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      ICoreWebView2Environment* environment = make_environment();
      handler->lpVtbl->Invoke(handler, S_OK, environment);
      // Drops the creator's reference after the handler has run.
      environment->lpVtbl->Release(environment);  // the shell keeps its own
    }
    handler->lpVtbl->Release(handler);
  });
  return S_OK;
}

// The tests in the shell's own process give commands here; loop thread.
extern "C" __declspec(dllexport) void VelloranDoubleCommand(const char* line) {
  // Makes sure the queue window exists on this thread; the command runs synchronously, so the
  // events it raises reach the handlers before this call returns.
  ensure_queue();
  run_command(line);
}
