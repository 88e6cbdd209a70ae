/*
 * Fakes the clipboard and the desktop's drag and trash services for tests. Each class keeps its
 * state behind one mutex. The test-side setters change that state, and the overridden backend
 * methods log each call and answer from it. The clipboard records which thread has it open, so
 * only the opening thread may read, write or close it. Drags are recorded and then either answered
 * at once with the scripted outcome or queued in order until the test ends them with finish_drag.
 */
#include "support/fake_shell_ops.h"

namespace velloran::test {

// ---------------------------------------------------------------- clipboard

void FakeClipboard::put(std::optional<std::vector<std::uint8_t>> block) {
  std::lock_guard lock(mutex_);
  content_ = std::move(block);
}

std::optional<std::vector<std::uint8_t>> FakeClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

void FakeClipboard::hold_open_elsewhere(bool held) {
  std::lock_guard lock(mutex_);
  held_elsewhere_ = held;
}

void FakeClipboard::fail_next_opens(int n) {
  std::lock_guard lock(mutex_);
  failing_opens_ = n;
}

void FakeClipboard::refuse_data(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void FakeClipboard::offer_file_list(bool offered) {
  std::lock_guard lock(mutex_);
  offered_ = offered;
}

std::vector<std::string> FakeClipboard::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::chrono::steady_clock::time_point> FakeClipboard::open_tries() const {
  std::lock_guard lock(mutex_);
  return open_tries_;
}

bool FakeClipboard::is_open() const {
  std::lock_guard lock(mutex_);
  return owner_.has_value();
}

bool FakeClipboard::has_file_list() {
  std::lock_guard lock(mutex_);
  calls_.push_back("has_file_list");
  // An explicit offer_file_list setting wins; otherwise a file list is reported exactly when there
  // is content, and no open is needed to ask.
  return offered_.value_or(content_.has_value());
}

bool FakeClipboard::open() {
  std::lock_guard lock(mutex_);
  // Every try is timestamped, failed ones too, so a test can measure the spacing of retries.
  open_tries_.push_back(std::chrono::steady_clock::now());
  // The owning thread may open again and succeed, while any other thread is refused; after
  // fail_next_opens(2) the first two tries return false and the third succeeds.
  if (held_elsewhere_ || failing_opens_ > 0 || (owner_ && *owner_ != std::this_thread::get_id())) {
    if (failing_opens_ > 0) --failing_opens_;
    calls_.push_back("open:busy");
    return false;
  }
  owner_ = std::this_thread::get_id();
  calls_.push_back("open");
  return true;
}

std::optional<std::vector<std::uint8_t>> FakeClipboard::file_list(std::size_t max_names) {
  std::lock_guard lock(mutex_);
  // max_names is only logged; the whole content is returned.
  calls_.push_back("file_list:" + std::to_string(max_names));
  if (owner_ != std::this_thread::get_id()) return std::nullopt;  // not opened by this thread
  return content_;
}

bool FakeClipboard::set_file_list(std::vector<std::uint8_t> block) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set_file_list");
  if (owner_ != std::this_thread::get_id()) return false;
  // The content is cleared before the refuse check, so a refused write leaves the clipboard empty.
  content_.reset();
  if (refuse_) return false;
  content_ = std::move(block);
  return true;
}

void FakeClipboard::close() {
  std::lock_guard lock(mutex_);
  calls_.push_back("close");
  // A close from a thread that doesn't hold the clipboard is logged but changes nothing.
  if (owner_ == std::this_thread::get_id()) owner_.reset();
}

// ---------------------------------------------------------------- shell ops

void FakeShellOps::script_drag(Result<DragOutcome> answer) {
  std::lock_guard lock(mutex_);
  drag_answer_ = std::move(answer);
}

void FakeShellOps::hold_drags(bool hold) {
  std::lock_guard lock(mutex_);
  hold_drags_ = hold;
}

void FakeShellOps::finish_drag(Result<DragOutcome> outcome) {
  // The callback is taken out under the lock and called after the lock is released, so it may call
  // back into this object without blocking on the non-recursive mutex.
  std::function<void(Result<DragOutcome>)> done;
  {
    std::lock_guard lock(mutex_);
    if (held_drags_.empty()) return;
    done = std::move(held_drags_.front());
    held_drags_.pop_front();
  }
  done(std::move(outcome));
}

void FakeShellOps::forget_drags() {
  std::deque<std::function<void(Result<DragOutcome>)>> forgotten;
  // The lock is declared after the queue, so it is released first and the callbacks are destroyed
  // outside it.
  std::lock_guard lock(mutex_);
  forgotten.swap(held_drags_);
}

std::vector<FakeShellOps::Drag> FakeShellOps::drags() const {
  std::lock_guard lock(mutex_);
  return drags_;
}

void FakeShellOps::script_trash(Status result) {
  std::lock_guard lock(mutex_);
  trash_result_ = std::move(result);
}

std::vector<std::string> FakeShellOps::trashed() const {
  std::lock_guard lock(mutex_);
  return trashed_;
}

void FakeShellOps::start_file_drag(WindowBackend& window, const std::vector<std::string>& paths,
                                   std::span<const std::uint8_t> image_png,
                                   std::function<void(Result<DragOutcome>)> on_done) {
  Result<DragOutcome> answer = DragOutcome::Cancelled;
  {
    std::lock_guard lock(mutex_);
    // Each drag is recorded with its calling thread, whether it is held or answered.
    drags_.push_back({window.label(), paths, {image_png.begin(), image_png.end()}, std::this_thread::get_id()});
    if (hold_drags_) {
      held_drags_.push_back(std::move(on_done));
      return;
    }
    answer = drag_answer_;
  }
  // The answer is delivered outside the lock, before start_file_drag returns.
  on_done(std::move(answer));
}

Status FakeShellOps::move_to_trash(const std::string& absolute_path) {
  std::lock_guard lock(mutex_);
  trashed_.push_back(absolute_path);
  return trash_result_;
}

}  // namespace velloran::test

