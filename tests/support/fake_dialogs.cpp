// The fake platform's message boxes, folder picker and open-files dialog.
#include "support/fake_platform.h"

namespace velloran::test {

// Boxes are appended and never removed, so an index stays valid for close_message_box and for the
// on_message_box hook, which runs outside the lock. Unless boxes are held, the box closes right
// after the hook; that close does not require the box to be open, so a hook that already closed it
// causes no failure.
void FakePlatform::show_message_box(const MessageBoxSpec& spec, std::function<void()> on_closed) {
  std::size_t index;
  bool hold;
  {
    std::lock_guard lock(mutex_);
    index = boxes_.size();
    boxes_.push_back({spec, std::move(on_closed)});
    hold = hold_boxes_;
  }
  if (on_message_box) on_message_box(index);
  if (!hold) close_box(index, false);
}

// A box counts as open while its index is in range and its callback is still set. Taking the
// callback out under the lock makes a second close find the box closed. The callback is not run
// here but queued with wake_loop, so it runs on the fake event loop.
bool FakePlatform::close_box(std::size_t index, bool must_be_open) {
  std::function<void()> on_closed;
  {
    std::lock_guard lock(mutex_);
    bool open = index < boxes_.size() && boxes_[index].on_closed;
    if (!open) {
      if (must_be_open) fatal("closing a message box that is not open");
      return false;
    }
    on_closed = std::move(boxes_[index].on_closed);
    boxes_[index].on_closed = nullptr;
  }
  wake_loop(std::move(on_closed));
  return true;
}

void FakePlatform::close_message_box(std::size_t index) { close_box(index, true); }

// Lists every box shown so far, in order, closed ones included.
std::vector<MessageBoxSpec> FakePlatform::message_boxes() const {
  std::lock_guard lock(mutex_);
  std::vector<MessageBoxSpec> specs;
  for (const auto& box : boxes_) specs.push_back(box.spec);
  return specs;
}

void FakePlatform::hold_message_boxes(bool hold) {
  std::lock_guard lock(mutex_);
  hold_boxes_ = hold;
}

std::size_t FakePlatform::open_message_boxes() const {
  std::lock_guard lock(mutex_);
  std::size_t open = 0;
  for (const auto& box : boxes_) open += box.on_closed ? 1 : 0;
  return open;
}

// Only one picker may be open at a time, and each title is kept in order. Unless pickers are held,
// the picker is answered at once with folder_picker_answer, after the on_folder_picker hook has
// run.
void FakePlatform::show_folder_picker(const std::string& title,
                                      std::function<void(std::optional<std::string>)> on_done) {
  bool hold;
  {
    std::lock_guard lock(mutex_);
    if (open_picker_) fatal("a second folder picker opened while one is open");
    picker_titles_.push_back(title);
    open_picker_ = std::move(on_done);
    hold = hold_pickers_;
  }
  if (on_folder_picker) on_folder_picker();
  if (!hold) answer_picker(folder_picker_answer, false);
}

void FakePlatform::answer_picker(std::optional<std::string> folder, bool must_be_open) {
  std::function<void(std::optional<std::string>)> on_done;
  {
    std::lock_guard lock(mutex_);
    if (!open_picker_) {
      if (must_be_open) fatal("answering a folder picker that is not open");
      return;
    }
    on_done = std::move(open_picker_);
    open_picker_ = nullptr;
  }
  // The folder is moved into the queued call, so on_done gets it on the event loop, not on the
  // thread that answered.
  wake_loop([on_done = std::move(on_done), folder = std::move(folder)] { on_done(folder); });
}

void FakePlatform::answer_folder_picker(std::optional<std::string> folder) { answer_picker(std::move(folder), true); }

std::vector<std::string> FakePlatform::folder_picker_titles() const {
  std::lock_guard lock(mutex_);
  return picker_titles_;
}

void FakePlatform::hold_folder_pickers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_pickers_ = hold;
}

// Each dialog is recorded with its owner's label (empty without an owner), its title and the
// calling thread. An unheld dialog, unlike the other dialogs, calls on_done directly on the
// calling thread with a copy of the scripted answer; a held one waits in a queue.
void FakePlatform::show_open_files_dialog(WindowBackend* owner, const std::string& title,
                                          std::function<void(std::vector<std::string>)> on_done) {
  std::vector<std::string> answer;
  {
    std::lock_guard lock(mutex_);
    files_dialogs_.push_back({owner ? owner->label() : std::string(), title, std::this_thread::get_id()});
    if (hold_files_dialogs_) {
      open_files_dialogs_.push_back(std::move(on_done));
      return;
    }
    answer = files_dialog_answer_;
  }
  on_done(std::move(answer));
}

void FakePlatform::script_open_files_dialog(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  files_dialog_answer_ = std::move(paths);
}

void FakePlatform::hold_open_files_dialogs(bool hold) {
  std::lock_guard lock(mutex_);
  hold_files_dialogs_ = hold;
}

// Answers the oldest held dialog first and does nothing when none is held. The callback runs
// outside the lock, on the caller's thread.
void FakePlatform::answer_open_files_dialog(std::vector<std::string> paths) {
  std::function<void(std::vector<std::string>)> done;
  {
    std::lock_guard lock(mutex_);
    if (open_files_dialogs_.empty()) return;
    done = std::move(open_files_dialogs_.front());
    open_files_dialogs_.pop_front();
  }
  done(std::move(paths));
}

std::size_t FakePlatform::pending_open_files_dialogs() const {
  std::lock_guard lock(mutex_);
  return open_files_dialogs_.size();
}

// Records every dialog ever shown, answered or not.
std::vector<FakePlatform::OpenFilesDialog> FakePlatform::open_files_dialogs() const {
  std::lock_guard lock(mutex_);
  return files_dialogs_;
}

}  // namespace velloran::test
