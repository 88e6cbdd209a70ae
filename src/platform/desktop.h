/*
 * Describes a message box and a tray icon as plain data: the icon's 16-by-16 RGBA picture, its
 * tooltip, its menu items, and the callbacks for menu choices and pointer events on the icon.
 */
#pragma once
// Dialogs, the tray and the desktop's own programs.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/context.h"

namespace velloran {

enum class MessageLevel { Info, Warning, Error };

struct MessageBoxSpec {
  std::string title;
  std::string text;
  MessageLevel level = MessageLevel::Info;
};

struct TrayMenuItem {
  std::string id;    // empty for a separator
  std::string text;  // empty for a separator
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Pressed, Released };
  // A default-constructed event reads as a released left-button click.
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Released;
};

struct TraySpec {
  WindowIcon icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  std::function<void(const std::string& id)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

}  // namespace velloran
