/*
 * Keeps each window's size, position and maximized flag in a JSON file in the app config folder.
 * The facility loads the file into a shared cache at build time. It restores each new window from
 * its record under the restoring flag, then attaches a listener that updates the record on moves,
 * resizes and close requests. At the exit event it refreshes the records of live windows and
 * writes the file atomically. Parsing runs through an event reader that rejects the whole file on
 * any repeated, missing, mistyped or out-of-range field.
 */
#include "main/window_state.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "platform/state.h"

namespace velloran {
namespace {

// Index i here is case i in set_field and the position of a value in a record array, so the three
// must stay in the same order.
constexpr std::size_t kFieldCount = 10;
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"};

// A scalar as the reader met it; anything that is no whole number or boolean
// (a string, null, a number with fraction or exponent) is Other.
struct Scalar {
  enum class Kind { Bool, Signed, Unsigned, Other } kind = Kind::Other;
  bool boolean = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

// Accepts only a whole number within T's range; e.g. for a uint32_t width, -1 arrives Signed and
// fails the min check against 0, while for an int32_t x, 3000000000 arrives Unsigned and fails the
// max check.
template <class T>
bool fit_whole(const Scalar& s, T& out) {
  if (s.kind == Scalar::Kind::Unsigned) {
    if (s.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(s.unsigned_value);
    return true;
  }
  if (s.kind == Scalar::Kind::Signed) {
    if (s.signed_value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        s.signed_value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
      return false;
    }
    out = static_cast<T>(s.signed_value);
    return true;
  }
  return false;
}

bool fit_bool(const Scalar& s, bool& out) {
  if (s.kind != Scalar::Kind::Bool) return false;
  out = s.boolean;
  return true;
}

// A value of the wrong kind leaves the field unchanged and returns false, which rejects the file.
bool set_field(SavedWindowState& r, std::size_t field, const Scalar& s) {
  switch (field) {
    case 0: return fit_whole(s, r.width);
    case 1: return fit_whole(s, r.height);
    case 2: return fit_whole(s, r.x);
    case 3: return fit_whole(s, r.y);
    case 4: return fit_whole(s, r.prev_x);
    case 5: return fit_whole(s, r.prev_y);
    case 6: return fit_bool(s, r.maximized);
    case 7: return fit_bool(s, r.visible);
    case 8: return fit_bool(s, r.decorated);
    case 9: return fit_bool(s, r.fullscreen);
    default: return false;
  }
}

// A SAX reader for the file. Returning false from any event rejects the
// whole file. The object parse of the JSON library keeps the last of two
// equal keys; reading events lets a repeated field reject the file instead.
class WindowStateReader {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  WindowStates states;

  // Null, fractions and strings all become Other: they are refused for a known field, but accepted
  // inside a skipped value.
  bool null() { return scalar(Scalar{}); }
  bool boolean(bool value) { return scalar(Scalar{Scalar::Kind::Bool, value, 0, 0}); }
  bool number_integer(Json::number_integer_t value) { return scalar(Scalar{Scalar::Kind::Signed, false, value, 0}); }
  bool number_unsigned(Json::number_unsigned_t value) {
    return scalar(Scalar{Scalar::Kind::Unsigned, false, 0, value});
  }
  bool number_float(Json::number_float_t, const string_t&) { return scalar(Scalar{}); }
  bool string(string_t&) { return scalar(Scalar{}); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // In Members a key is the label of the record whose object or array follows.
  bool key(string_t& name) {
    if (where_ == Where::Members) {
      label_ = name;
      return true;
    }
    if (where_ != Where::Fields) return true;  // a key inside a skipped value
    field_ = kFieldCount;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (kFieldNames[i] == name) field_ = i;
    }
    if (field_ == kFieldCount) return true;  // unknown: its value is skipped
    // Each known field has one bit in seen_; e.g. a second "x" finds bit 2 already set and rejects
    // the file.
    if (seen_ & (1u << field_)) return false;
    seen_ |= 1u << field_;
    return true;
  }

  // Any syntax error makes sax_parse stop and return false.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

 private:
  // Start: before the outer object; Members: in it; Fields: in a record
  // object; Values: in a record array; Skipping: inside an unknown field's
  // object or array value.
  enum class Where { Start, Members, Fields, Values, Skipping, Done };

  // A scalar is valid only as a record's value. In Fields, an unknown field's scalar is dropped.
  // In a record array, values fill fields in order, and an eleventh value is refused. A scalar at
  // the top level or as a label's value rejects the file.
  bool scalar(const Scalar& s) {
    switch (where_) {
      case Where::Fields:
        return field_ == kFieldCount || set_field(record_, field_, s);
      case Where::Values:
        return next_ < kFieldCount && set_field(record_, next_++, s);
      case Where::Skipping:
        return true;
      default:
        return false;
    }
  }

  // The outer value must be an object. Each container directly under it starts a fresh record.
  // Inside a record, only an unknown field may hold a container, which is then skipped, counting
  // nesting depth. A container inside a record array is refused.
  bool open(bool array) {
    switch (where_) {
      case Where::Start:
        if (array) return false;
        where_ = Where::Members;
        return true;
      case Where::Members:
        record_ = SavedWindowState{};
        seen_ = 0;
        next_ = 0;
        where_ = array ? Where::Values : Where::Fields;
        return true;
      case Where::Fields:
        if (field_ != kFieldCount) return false;  // a known field's value must be a scalar
        where_ = Where::Skipping;
        skip_depth_ = 1;
        return true;
      case Where::Skipping:
        ++skip_depth_;
        return true;
      default:
        return false;
    }
  }

  // Closing the outermost container of a skipped value returns to Fields. Closing a record
  // requires all of its fields, and closing the outer object ends the parse in Done.
  bool close() {
    switch (where_) {
      case Where::Skipping:
        if (--skip_depth_ == 0) where_ = Where::Fields;
        return true;
      case Where::Fields:
        // All ten bits must be set, i.e. seen_ == 1023.
        if (seen_ != (1u << kFieldCount) - 1) return false;
        break;
      case Where::Values:
        if (next_ != kFieldCount) return false;
        break;
      case Where::Members:
        where_ = Where::Done;
        return true;
      default:
        return false;
    }
    // A repeated label replaces the earlier record with the later one.
    states.insert_or_assign(label_, record_);
    where_ = Where::Members;
    return true;
  }

  Where where_ = Where::Start;
  std::string label_;
  SavedWindowState record_;
  unsigned seen_ = 0;               // one bit per field met in a record object
  std::size_t field_ = kFieldCount;  // the field of the next value; kFieldCount: unknown
  std::size_t next_ = 0;            // the next value's field in a record array
  // The nesting depth inside a skipped value; 0 when not skipping.
  int skip_depth_ = 0;
};

// Half-open test done in 64 bits; e.g. for an area with x 0 and width 1920, px 1919 is inside and
// px 1920 is not.
bool contains(const Rect& area, std::int64_t px, std::int64_t py) {
  return px >= area.x && px < area.x + static_cast<std::int64_t>(area.width) && py >= area.y &&
         py < area.y + static_cast<std::int64_t>(area.height);
}

// The first monitor, in the list's order, that holds a corner of the record.
const Monitor* monitor_of_a_corner(const SavedWindowState& r, const std::vector<Monitor>& monitors) {
  // 64-bit arithmetic keeps x + width from overflowing. right and bottom are the exclusive edges,
  // so a window ending exactly at a monitor's right edge is found by its left corners.
  const std::int64_t left = r.x, top = r.y;
  const std::int64_t right = left + r.width, bottom = top + r.height;
  for (const auto& monitor : monitors) {
    const Rect& a = monitor.area;
    if (contains(a, left, top) || contains(a, right, top) || contains(a, left, bottom) ||
        contains(a, right, bottom)) {
      return &monitor;
    }
  }
  return nullptr;
}

const Monitor* monitor_at(PhysicalPosition p, const std::vector<Monitor>& monitors) {
  for (const auto& monitor : monitors) {
    if (contains(monitor.area, p.x, p.y)) return &monitor;
  }
  return nullptr;
}

// A saved size never exceeds the work area of the monitor the window lands on.
PhysicalSize fitted(const SavedWindowState& r, const Monitor* landing) {
  // e.g. a saved 2560x1440 record landing on a 1920x1040 work area becomes 1920x1040. A zero work
  // dimension leaves that dimension as saved.
  PhysicalSize size{r.width, r.height};
  if (!landing) return size;
  const Rect& work = landing->work_area;
  if (work.width > 0) size.width = std::min(size.width, work.width);
  if (work.height > 0) size.height = std::min(size.height, work.height);
  return size;
}

// Far more than the records of every window the shell could have.
constexpr std::size_t kWindowStateFileLimit = 1 << 20;

// Any failure, including a file over the size limit, comes back as an error that on_build
// discards.
Result<WindowStates> load_window_states(const App& app) {
  auto dir = app.app_config_dir();
  if (!dir) return dir.error();
  auto text = read_small_file(path_text(fs_path(*dir) / kWindowStateFileName), kWindowStateFileLimit);
  if (!text) return text.error();
  auto states = parse_window_state_file(*text);
  if (!states) return make_error("the window-state file is malformed");
  return std::move(*states);
}

// Clears the flag on every path out of its scope, including the restore's early error returns.
class RestoreGuard {
 public:
  explicit RestoreGuard(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~RestoreGuard() { flag_ = false; }
  RestoreGuard(const RestoreGuard&) = delete;
  RestoreGuard& operator=(const RestoreGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// A failed query counts as false, so the event is still recorded.
bool reports(Result<bool> answer) { return answer && *answer; }

class WindowStateFacility final : public Facility {
 public:
  void on_build(App& app) override {
    auto loaded = load_window_states(app);
    // A missing, unreadable or malformed file is no state at all; the next
    // save replaces it.
    if (loaded) *tracker_->cache.lock() = std::move(*loaded);
  }

  // The restore runs with the cache locked and the flag set. A window left without a record then
  // gets a default one, which the next start's restore treats as no record, because
  // restore_window_state compares against SavedWindowState{}.
  void on_window_created(App& app, const Window& window) override {
    WindowBackend& backend = window.backend();
    {
      RestoreGuard guard(tracker_->restoring);
      auto cache = tracker_->cache.lock();
      (void)restore_window_state(backend, *cache, [&app] { return app.platform().monitors(); });
    }
    // Only a failed restore leaves the label without a record.
    tracker_->cache.lock()->try_emplace(backend.label());
    // The backend owns the listener, so the pointer outlives every call.
    (void)backend.add_event_listener([tracker = tracker_, target = &backend](const WindowEvent& event) {
      // The listener holds its own shared_ptr to the tracker, so the tracker stays alive as long
      // as any listener does.
      handle_window_event(*tracker, *target, event);
    });
  }

  // A failed save is dropped here.
  void on_run_event(App& app, const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::Exit) (void)save(app);  // never reported to the user
  }

 private:
  // Only live windows that have a record are refreshed. Records of windows already closed keep
  // their last values. Any failing refresh returns before serializing, so the file on disk stays
  // as it was.
  Status save(const App& app) {
    auto dir = app.app_config_dir();
    if (!dir) return dir.error();
    const std::filesystem::path folder = fs_path(*dir);
    const std::vector<Window> live = app.windows();
    std::string bytes;
    {
      auto cache = tracker_->cache.lock();
      for (const auto& window : live) {
        auto it = cache->find(window.label());
        if (it == cache->end()) continue;
        if (auto updated = update_window_state(window.backend(), it->second); !updated) return updated;
      }
      bytes = serialize_window_states(*cache);
    }
    // The folder is created only after the lock is released.
    if (const std::error_code error = make_folders(*dir)) {
      return make_error("cannot create " + path_text(folder) + ": " + error.message());
    }
    return write_file_atomically(path_text(folder / kWindowStateFileName), bytes);
  }

  std::shared_ptr<WindowStateTracker> tracker_ = std::make_shared<WindowStateTracker>();
};

}  // namespace

std::unique_ptr<Facility> make_window_state_facility(std::uint32_t flags) {
  if (flags != kWindowStateFlags) fatal("unsupported window-state flags");
  return std::make_unique<WindowStateFacility>();
}

std::optional<WindowStates> parse_window_state_file(std::string_view text) {
  // Not JSON whitespace, though the JSON library would skip it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  WindowStateReader reader;
  try {
    // strict mode rejects anything after the outer object, and the final false makes comments a
    // syntax error.
    if (!Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, true, false)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.states);
}

// Labels come out in the map's sorted order, and each record always lists all ten fields in
// kFieldNames order. A comma follows every field but the last, so the output is accepted again by
// parse_window_state_file.
std::string serialize_window_states(const WindowStates& states) {
  if (states.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [label, r] : states) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    append_json(out, Json(label));
    out += ": {\n";
    const auto field = [&out](std::string_view name) {
      out += "    \"";
      out += name;
      out += "\": ";
    };
    const auto number = [&](std::string_view name, std::int64_t value) {
      field(name);
      out += std::to_string(value);
      out += ",\n";
    };
    const auto flag = [&](std::string_view name, bool value, bool last) {
      field(name);
      out += value ? "true" : "false";
      out += last ? "\n" : ",\n";
    };
    number("width", r.width);
    number("height", r.height);
    number("x", r.x);
    number("y", r.y);
    number("prev_x", r.prev_x);
    number("prev_y", r.prev_y);
    flag("maximized", r.maximized, false);
    flag("visible", r.visible, false);
    flag("decorated", r.decorated, false);
    flag("fullscreen", r.fullscreen, true);
    out += "  }";
  }
  out += "\n}";
  return out;
}

Status restore_window_state(WindowBackend& window, WindowStates& cache, const MonitorQuery& monitors) {
  auto it = cache.find(window.label());
  // A record equal to the default one counts as no record and is replaced by the window's current
  // state below.
  if (it != cache.end() && it->second != SavedWindowState{}) {
    const SavedWindowState& r = it->second;
    auto list = monitors();
    if (!list) return list.error();
    const Monitor* landing = nullptr;
    if (const Monitor* corner = monitor_of_a_corner(r, *list)) {
      // For a maximized record, the position held before the last recorded move is used instead of
      // x and y.
      const PhysicalPosition target = r.maximized ? PhysicalPosition{r.prev_x, r.prev_y} : PhysicalPosition{r.x, r.y};
      if (auto moved = window.set_outer_position(target); !moved) return moved;
      // The landing monitor is the one under the target point, falling back to the monitor that
      // held a corner.
      landing = monitor_at(target, *list);
      if (!landing) landing = corner;
    } else if (auto at = window.outer_position()) {
      landing = monitor_at(*at, *list);
    }
    if (!landing && !list->empty()) landing = &list->front();
    // Sizing comes after positioning so that the limit is the work area of the monitor the window
    // moved to, and maximizing comes last.
    if (auto sized = window.set_inner_size(fitted(r, landing)); !sized) return sized;
    if (r.maximized) {
      if (auto maximized = window.maximize(); !maximized) return maximized;
    }
    return {};
  }
  // Without a usable record, the current size, position and maximized flag become the record;
  // prev_x, prev_y and the other flags keep their defaults.
  auto size = window.inner_size();
  if (!size) return size.error();
  auto position = window.outer_position();
  if (!position) return position.error();
  auto maximized = window.is_maximized();
  if (!maximized) return maximized.error();
  SavedWindowState current;
  current.width = size->width;
  current.height = size->height;
  current.x = position->x;
  current.y = position->y;
  current.maximized = *maximized;
  cache.insert_or_assign(window.label(), current);
  return {};
}

Status update_window_state(WindowBackend& window, SavedWindowState& record) {
  auto maximized = window.is_maximized();
  if (!maximized) return maximized.error();
  auto minimized = window.is_minimized();
  if (!minimized) return minimized.error();
  record.maximized = *maximized;
  // While the window is maximized or minimized, the record keeps its last normal size and
  // position.
  if (*maximized || *minimized) return {};
  auto size = window.inner_size();
  if (!size) return size.error();
  // A zero width or height never replaces a saved size.
  if (size->width > 0 && size->height > 0) {
    record.width = size->width;
    record.height = size->height;
  }
  auto position = window.outer_position();
  if (!position) return position.error();
  record.x = position->x;
  record.y = position->y;
  return {};
}

void handle_window_event(WindowStateTracker& tracker, WindowBackend& window, const WindowEvent& event) {
  switch (event.kind) {
    // Each move shifts x and y into prev_x and prev_y; e.g. x 100 moved to 300 gives prev_x 100
    // and x 300.
    case WindowEvent::Kind::Moved: {
      if (tracker.restoring || reports(window.is_minimized())) return;
      auto cache = tracker.cache.lock();
      auto it = cache->find(window.label());
      if (it == cache->end()) return;
      auto& r = it->second;
      r.prev_x = r.x;
      r.prev_y = r.y;
      r.x = event.position.x;
      r.y = event.position.y;
      return;
    }
    case WindowEvent::Kind::Resized: {
      // Resizes while maximized are skipped, so the record keeps the unmaximized size.
      if (tracker.restoring || reports(window.is_maximized()) || reports(window.is_minimized())) return;
      auto cache = tracker.cache.lock();
      auto it = cache->find(window.label());
      if (it == cache->end()) return;
      it->second.width = event.size.width;
      it->second.height = event.size.height;
      return;
    }
    // The refresh happens before the window goes away; its errors are dropped.
    case WindowEvent::Kind::CloseRequested: {
      auto cache = tracker.cache.lock();
      auto it = cache->find(window.label());
      if (it != cache->end()) (void)update_window_state(window, it->second);
      return;
    }
    default:
      return;
  }
}

}  // namespace velloran
