// The tray on the desktop: a StatusNotifier item (libayatana-appindicator3)
// where a StatusNotifier host runs on the session bus, else a GtkStatusIcon
// in the X system tray; its context menu; the user-interface loop.
//
// Every GTK call runs on the thread that made the tray (the main thread):
// Show, Remove and Quit may be called from any thread and are handed to the
// main loop in the order they came. Nothing shows on the desktop before the
// first Show.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/resources/string_table.h"
#include "trayapp/tray_icon.h"
#include "trayapp/tray_manager.h"

namespace Tarsk::TRAYAPP {

// Menu commands.
inline constexpr std::uint32_t kCommandOpenConsole = 32776;
inline constexpr std::uint32_t kCommandAbout = 32777;
inline constexpr std::uint32_t kCommandHide = 32778;

struct TrayActions {
  std::function<bool()> serviceAnswers;
  std::function<bool()> consoleInstalled;
  std::function<void()> openConsole;
  std::function<void()> about;
  std::function<void()> hide;
};

// How the context menu looks at a moment.
struct MenuState {
  bool consoleEnabled = false;
  std::uint32_t defaultCommand = kCommandAbout;
  friend bool operator==(const MenuState&, const MenuState&) = default;
};
MenuState MenuStateFor(bool serviceAnswers, bool consoleInstalled);

class GtkTray : public TrayIconView, public TrayUi {
 public:
  enum class Host { kAuto, kStatusNotifier, kStatusIcon };

  GtkTray(const platform::resources::StringTable& texts, TrayActions actions, Host host = Host::kAuto);
  ~GtkTray() override;

  void Show(const IconAppearance& appearance) override;
  void Remove() override;
  void Quit() override;
  // Runs the main loop until Quit.
  void Run();

  bool UsesStatusNotifier() const;
  // A double click on the icon: the console when the service answers and it
  // is installed, else the About dialog.
  void DoubleClick();
  // Runs a menu command.
  void Command(std::uint32_t id);
  // The context menu as it would show now (owned by the tray).
  GtkMenu* Menu();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The image of icon `id` (202 protected, 209 not protected) at `size` pixels.
GdkPixbuf* DrawIcon(std::int32_t id, int size);

}  // namespace Tarsk::TRAYAPP
