#pragma once
// The fake clipboard and the fake desktop of the file exchange: they record
// every call and let a test play the clipboard's other programs, the user at
// a drag, and the trash. Every method is thread-safe.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "platform/shell_ops.h"

namespace velloran::test {

// The clipboard: a file list block or none. One thread at a time may hold it
// open, as on Windows; a test can play another program that holds it.
// calls(): "has_file_list", "open", "open:busy", "file_list", "set_file_list", "close".
class FakeClipboard final : public ClipboardBackend {
 public:
  // What other programs put there; nothing: no file list (text only, or empty).
  void put(std::optional<std::vector<std::uint8_t>> block);
  std::optional<std::vector<std::uint8_t>> content() const;
  // Another program holds the clipboard open: every open fails until released.
  void hold_open_elsewhere(bool held);
  // The next n opens fail.
  void fail_next_opens(int n);
  // set_file_list empties the clipboard and then fails.
  void refuse_data(bool refuse);
  // Offered as a file list, whatever the content (a block the list reader must cope with).
  void offer_file_list(bool offered);

  std::vector<std::string> calls() const;
  std::vector<std::chrono::steady_clock::time_point> open_tries() const;
  bool is_open() const;

  bool has_file_list() override;
  bool open() override;
  std::optional<std::vector<std::uint8_t>> file_list(std::size_t max_names) override;
  bool set_file_list(std::vector<std::uint8_t> block) override;
  void close() override;

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<std::uint8_t>> content_;
  std::optional<bool> offered_;
  bool held_elsewhere_ = false;
  int failing_opens_ = 0;
  bool refuse_ = false;
  std::optional<std::thread::id> owner_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> open_tries_;
};

class FakeShellOps final : public ShellOpsBackend {
 public:
  struct Drag {
    std::string window;  // its label
    std::vector<std::string> paths;
    std::vector<std::uint8_t> image;
    std::thread::id thread;
  };

  // --- drags: answered at once with drag_answer unless held.
  void script_drag(Result<DragOutcome> answer);
  void hold_drags(bool hold);
  // Loop thread: ends the oldest held drag.
  void finish_drag(Result<DragOutcome> outcome);
  // Lets go of held drags' callbacks without calling them.
  void forget_drags();
  std::vector<Drag> drags() const;

  // --- trash
  void script_trash(Status result);
  std::vector<std::string> trashed() const;

  void start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                       std::span<const std::uint8_t> image_png,
                       std::function<void(Result<DragOutcome>)> on_done) override;
  Status move_to_trash(const std::string& absolute_path) override;

 private:
  mutable std::mutex mutex_;
  Result<DragOutcome> drag_answer_ = DragOutcome::Dropped;
  bool hold_drags_ = false;
  std::deque<std::function<void(Result<DragOutcome>)>> held_drags_;
  std::vector<Drag> drags_;
  Status trash_result_;
  std::vector<std::string> trashed_;
};

}  // namespace velloran::test
