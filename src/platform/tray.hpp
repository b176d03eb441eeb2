// The tray icon and its menu.
//
// Linux: our own StatusNotifierItem on the session bus (left click =
// Activate, right click = the host opens the exported menu), the menu
// exported through libdbusmenu. Without a session bus or a tray host the
// tray still "exists" and tells its owner, which then keeps a taskbar entry
// for the window so it is never stranded.
//
// Callbacks run on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace qv::platform {

struct TrayMenuItem {
  std::string id;
  std::string text;
};

enum class TrayButton { Left, Right, Middle };
enum class TrayButtonState { Down, Up };

// An event of the icon itself (not of its menu).
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  TrayButton button = TrayButton::Left;
  TrayButtonState state = TrayButtonState::Up;
};

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::string_view icon_png;
  std::vector<TrayMenuItem> menu;
  // Off: the menu opens on the right click only.
  bool menu_on_left_click = false;
};

struct TrayHandlers {
  std::function<void(const std::string& item_id)> menu_event;
  std::function<void(const TrayIconEvent&)> icon_event;
  // Whether a tray host shows the icon now; called at once and on changes.
  std::function<void(bool shown)> host_changed;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// Fails when the menu or the image cannot be made (a setup error); a missing
// bus or tray host is not a failure.
Result<std::unique_ptr<Tray>, std::string> create_tray(TraySettings settings, TrayHandlers handlers);

}  // namespace qv::platform
