/*
 * Copies the main view's window out under its lock, when registered.
 */
#include "port/states.h"

namespace velloran {

std::optional<Window> main_window(const App& app) {
  auto* state = app.try_state<MainView>();
  if (!state) return std::nullopt;
  return state->lock()->window;
}

}  // namespace velloran
