// The clipboard's file list on the X CLIPBOARD selection: a DROPFILES block
// goes out as text/uri-list and x-special/gnome-copied-files ("copy", then
// one file URI per line) and comes back from either. GTK's clipboard lives
// on the event-loop thread: each call is handed there and the worker waits,
// each wait with a limit of its own.
//
// The X selection has no open and close: every transfer is one of its own,
// and the event loop carries out the shell's steps one at a time. So open()
// holds nothing, where Windows holds its clipboard for the microseconds of
// a copy: no worker ever waits for another's round trip to an owner.
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "common/file_uri.h"
#include "common/utf16.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/hdrop.h"

namespace velloran::gtk {
namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeCopiedFiles = "x-special/gnome-copied-files";
enum TargetInfo : guint { kUriListInfo, kGnomeCopiedFilesInfo };

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// How long a worker waits for the owner of the clipboard to answer one
// request; an owner that never answers costs each read this much, and no
// one else anything. A list is sent in pieces when it is large, so its
// transfer gets longer than the question for what is offered.
constexpr std::chrono::milliseconds kOwnerAnswerLimit{1000};
constexpr std::chrono::milliseconds kTransferLimit{5000};

// Runs start on the event-loop thread and waits for the answer it hands to
// its callback; nothing when the loop ends first or the answer takes longer
// than the limit (a late answer is then dropped).
template <class T>
std::optional<T> on_loop(std::function<void(std::function<void(T)>)> start,
                         std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  run_on_loop([start = std::move(start), answer] {
    auto done = std::make_shared<std::once_flag>();
    start([answer, done](T value) { std::call_once(*done, [&] { answer->set_value(std::move(value)); }); });
  });
  const auto deadline = limit == std::chrono::milliseconds::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (loop_has_ended() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  return future.get();
}

// The first `max` file paths of a URI list, in order: comments, blank lines
// and other schemes left out, and nothing behind the last one taken read.
std::vector<std::string> paths_of_uri_lines(std::string_view text, bool skip_first_line, std::size_t max) {
  std::vector<std::string> paths;
  bool first = true;
  while (!text.empty() && paths.size() < max) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (std::exchange(first, false) && skip_first_line) continue;  // "copy" or "cut"
    if (line.empty() || line.starts_with('#')) continue;
    if (auto path = file_uri_path(line)) paths.push_back(std::move(*path));
  }
  return paths;
}

struct Offer {
  std::string uri_list;      // "uri\r\n" each
  std::string copied_files;  // "copy\nuri\nuri"
};

void get_offer(GtkClipboard*, GtkSelectionData* data, guint info, gpointer offer_data) {
  const auto* offer = static_cast<const Offer*>(offer_data);
  const std::string& bytes = info == kUriListInfo ? offer->uri_list : offer->copied_files;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(bytes.data()), static_cast<gint>(bytes.size()));
}

void clear_offer(GtkClipboard*, gpointer offer) { delete static_cast<Offer*>(offer); }

class GtkClipboardFacility final : public ClipboardBackend {
 public:
  explicit GtkClipboardFacility(std::function<std::string()> current_dir) : current_dir_(std::move(current_dir)) {}

  bool has_file_list() override {
    auto offered = on_loop<bool>([](std::function<void(bool)> done) {
      auto* callback = new std::function<void(bool)>(std::move(done));
      gtk_clipboard_request_targets(
          clipboard(),
          [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
            std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
            bool found = false;
            for (gint i = 0; i < count && !found; ++i) {
              GCharPtr name(gdk_atom_name(atoms[i]));
              found = g_strcmp0(name.get(), kUriList) == 0 || g_strcmp0(name.get(), kGnomeCopiedFiles) == 0;
            }
            (*callback)(found);
          },
          callback);
    }, kOwnerAnswerLimit);
    return offered.value_or(false);
  }

  bool open() override { return true; }
  void close() override {}

  std::optional<std::vector<std::uint8_t>> file_list(std::size_t max_names) override {
    // An owner too slow to send one form is not asked for the other.
    auto uri_paths = read_paths(kUriList, false, max_names);
    if (!uri_paths) return std::nullopt;
    std::vector<std::string> paths = std::move(*uri_paths);
    if (paths.empty()) paths = read_paths(kGnomeCopiedFiles, true, max_names).value_or(std::vector<std::string>{});
    if (paths.empty()) return std::nullopt;
    std::vector<std::u16string> names;
    for (const auto& path : paths) names.push_back(utf8_to_utf16(path));
    return build_drop_files_block(names);
  }

  bool set_file_list(std::vector<std::uint8_t> block) override {
    auto offer = std::make_shared<Offer>();
    offer->copied_files = "copy";
    DropFilesReader reader(block);
    const std::string current_dir = current_dir_();
    for (std::size_t i = 0; i < reader.count(); ++i) {
      // A URI holds only an absolute path.
      auto path = absolute_path(utf16_to_utf8(reader.name(i)), current_dir);
      if (!path) continue;
      const std::string uri = file_uri(*path);
      offer->uri_list += uri + "\r\n";
      offer->copied_files += "\n" + uri;
    }
    auto set = on_loop<bool>([offer](std::function<void(bool)> done) {
      static const GtkTargetEntry targets[] = {
          {const_cast<gchar*>(kUriList), 0, kUriListInfo},
          {const_cast<gchar*>(kGnomeCopiedFiles), 0, kGnomeCopiedFilesInfo},
      };
      auto* owned = new Offer(*offer);
      const bool ok = gtk_clipboard_set_with_data(clipboard(), targets, G_N_ELEMENTS(targets), get_offer,
                                                  clear_offer, owned) != FALSE;
      if (!ok) delete owned;
      // Other programs may keep the list after the shell has ended.
      if (ok) gtk_clipboard_set_can_store(clipboard(), targets, G_N_ELEMENTS(targets));
      done(ok);
    });
    return set.value_or(false);
  }

 private:
  // The list is cut to its first names where it arrives, so a huge one
  // costs no more than those.
  // Nothing when the owner did not send the list in time.
  static std::optional<std::vector<std::string>> read_paths(const char* target, bool skip_first_line,
                                                            std::size_t max) {
    using Paths = std::vector<std::string>;
    struct Request {
      std::function<void(Paths)> done;
      bool skip_first_line;
      std::size_t max;
    };
    auto paths = on_loop<Paths>([=](std::function<void(Paths)> done) {
      gtk_clipboard_request_contents(
          clipboard(), gdk_atom_intern_static_string(target),
          [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
            std::unique_ptr<Request> request(static_cast<Request*>(user));
            gint length = 0;
            const guchar* bytes = data ? gtk_selection_data_get_data_with_length(data, &length) : nullptr;
            const std::string_view text =
                bytes && length > 0 ? std::string_view(reinterpret_cast<const char*>(bytes), length) : "";
            request->done(paths_of_uri_lines(text, request->skip_first_line, request->max));
          },
          new Request{std::move(done), skip_first_line, max});
    }, kTransferLimit);
    return paths;
  }

  std::function<std::string()> current_dir_;
};

}  // namespace

std::unique_ptr<ClipboardBackend> make_clipboard(std::function<std::string()> current_dir) {
  return std::make_unique<GtkClipboardFacility>(std::move(current_dir));
}

}  // namespace velloran::gtk
