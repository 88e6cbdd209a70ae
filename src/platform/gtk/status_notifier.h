#pragma once
// The tray icon as today's desktops host it: a StatusNotifierItem on the
// session bus, its menu exported over com.canonical.dbusmenu. Event-loop
// thread only; every bus call is asynchronous.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/desktop.h"

namespace velloran::gtk {

struct StatusNotifierHooks {
  // Activate (left), SecondaryActivate (middle), ContextMenu (right), with
  // the place on the screen the desktop gives.
  std::function<void(TrayIconEvent::Button, int x, int y)> clicked;
  // True once a StatusNotifierWatcher has taken the item, false while none
  // has it: none on the bus, it refused, the bus cannot be reached or has
  // not answered within a few seconds.
  std::function<void(bool hosted)> hosted;
};

class StatusNotifierItem {
 public:
  // `menu` (a GtkMenu) must outlive the item; its entries are exported as
  // they are, so a click on the desktop's menu activates the same entry.
  StatusNotifierItem(const WindowIcon& icon, std::string tooltip, GtkWidget* menu, StatusNotifierHooks hooks);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velloran::gtk
