#pragma once
// The managed-state store: one value per type, each behind its own lock,
// looked up by type from any thread for the life of the application.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace velloran {

[[noreturn]] inline void fatal(const char* what) {
  std::fprintf(stderr, "velloran: fatal: %s\n", what);
  std::abort();
}

template <class T>
class State {
 public:
  explicit State(T value) : value_(std::move(value)) {}

  class Guard {
   public:
    explicit Guard(State& s) : lock_(s.mutex_), value_(&s.value_) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  T value_;
};

class StateStore {
 public:
  // Registers the value under its type; false (and nothing changes) when the
  // type is already registered.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = states_.try_emplace(typeid(T), nullptr);
    if (inserted) it->second = std::make_shared<State<T>>(std::move(value));
    return inserted;
  }

  template <class T>
  State<T>* try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(typeid(T));
    return it == states_.end() ? nullptr : static_cast<State<T>*>(it->second.get());
  }

  // A state that was never registered is a broken invariant.
  template <class T>
  State<T>& state() const {
    if (auto* s = try_state<T>()) return *s;
    fatal("state not managed");
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace velloran
