// norvatray: the tray of the logged-on user's graphical session.
//
//   norvatray          shows the tray (one per session; exit -1 when the
//                      session has one)
//   norvatray -exit    closes every tray this user may close (root: all)
//
// Exit codes: 0, -1 another tray runs in this session, -2 an error.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdlib.h>

#include <exception>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/resources/string_table.h"
#include "platform/service.h"
#include "platform/text.h"
#include "quenta/error.h"
#include "tarsk/settings/trace_settings.h"
#include "tool/system/data_folder.h"
#include "tool/system/trace_configuration.h"
#include "tool/system/winreg.h"
#include "trayapp/gtk/about_dialog.h"
#include "trayapp/gtk/desktop.h"
#include "trayapp/gtk/gtk_tray.h"
#include "trayapp/instances.h"
#include "trayapp/logger.h"
#include "trayapp/product_data.h"
#include "trayapp/tray_manager.h"

namespace {

using namespace Tarsk::TRAYAPP;

constexpr char kUsage[] =
    "Usage: norvatray [-exit]\n"
    "The tray of Norva HALDE in the logged-on user's graphical session: an icon that shows\n"
    "whether real-time protection is on, with the console and About in its menu.\n"
    "  (no option)   shows the tray, one per session (exit 255 when the session has one)\n"
    "  -exit         closes every tray this user may close (root: every user's)\n"
    "The desktop starts it at logon through its autostart entry norvatray.desktop.\n"
    "Folders: NORVA_CONFIG_DIR (registry, default /etc/norva).\n";

void ConfigureLogging() {
  try {
    if (!Tarsk::TraceRegistryReadable()) return;
    const std::wstring trace = Tarsk::Settings::kTraceKey;
    if (!winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, trace)) return;
    const winreg::key key = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, trace, winreg::KEY_READ);
    bool found = false;
    std::string error;
    if (!Tarsk::Settings::ApplyTraceConfiguration(key.query_string(L"Configuration", found), &error)) {
      g_printerr("%s\n", error.c_str());
      return;
    }
    NORVA_LOG_TEXT(GetLogger_trayapp(), 500, "Logging was inited");
  } catch (...) {
    g_printerr("%s\n", Quenta::CurrentErrorText().c_str());
  }
}

// The signals that close the tray: SIGTERM ("-exit", and with SIGHUP the
// session's end) and SIGINT. They reach the tray's manager while it runs. The
// watches stay for the life of the process: a signal that comes while the
// tray closes (another of the signals the session's end sends) finds no
// manager and is ignored, where a removed watch would let it end the process
// half closed.
class CloseSignals {
 public:
  static CloseSignals& Watch() {
    static CloseSignals watch;
    return watch;
  }
  // On the main loop's thread, as the watches run there.
  void Serve(TrayAppManager* manager) { manager_ = manager; }

 private:
  CloseSignals() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, &CloseSignals::OnSignal, this);
  }
  static gboolean OnSignal(gpointer self) {
    if (TrayAppManager* manager = static_cast<CloseSignals*>(self)->manager_) manager->requestExit();
    return G_SOURCE_CONTINUE;
  }
  TrayAppManager* manager_ = nullptr;
};

int RunTray(const platform::resources::StringTable& texts) {
  GetterOfDataFromController getter;
  TrayAppManager* manager = nullptr;
  GtkTray* trayPointer = nullptr;
  TrayActions actions;
  actions.serviceAnswers = [&getter] {
    Tarsk::BL::HostSystemInfo info;
    return getter.getDataFromBL(info);
  };
  actions.consoleInstalled = [] { return ConsoleInstalled(); };
  actions.openConsole = [] { OpenConsole(); };
  actions.about = [&] {
    NORVA_LOG(GetLogger_trayapp(), 500, "CTrayWndImpl::_OnRButtonDown", "Try to get product info from bl.");
    Tarsk::BL::ProductInfo info;
    const bool read = getter.getDataFromBL(info);
    NORVA_LOG(GetLogger_trayapp(), 500, "CTrayWndImpl::_OnRButtonDown", "Product info has been got: " << read);
    CAboutProductDlg dialog(texts, read ? &info : nullptr, [](const std::string& target) { OpenWithDesktop(target); });
    dialog.Run(nullptr);
  };
  actions.hide = [&] {
    if (manager) manager->requestExit();
  };
  GtkTray tray(texts, std::move(actions));
  trayPointer = &tray;
  TrayAppManager trayManager(tray, tray, texts, getter, RegisterWithService);
  // Whatever runs on the main loop after this scope (the tray drains it as
  // it goes) finds no manager: the menu's Hide and the closing signals.
  struct Served {
    TrayAppManager*& manager;
    Served(TrayAppManager*& m, TrayAppManager& serving) : manager(m) {
      manager = &serving;
      CloseSignals::Watch().Serve(&serving);
    }
    ~Served() {
      CloseSignals::Watch().Serve(nullptr);
      manager = nullptr;
    }
  } served(manager, trayManager);
  trayManager.start();
  (void)trayPointer;
  tray.Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  ::setenv("NORVAHALDEAPPDATA", platform::text::ToUtf8(Tarsk::GetDataFolder()).c_str(), 1);
  ConfigureLogging();
  try {
    if (argc == 2 && std::string(argv[1]) == "-exit") {
      NORVA_LOG_TEXT(GetLogger_trayapp(), 500, "Close all trayapp. Hide icon");
      CloseAllTrays();
      return 0;
    }
    std::string error;
    SessionInstance instance;
    if (!instance.Acquire(error)) {
      NORVA_LOG_TEXT(GetLogger_trayapp(), 100, "Instance of norvatray was already created" << error);
      // Not another tray: the lock could not be taken, and the user is told why.
      if (!error.empty()) g_printerr("norvatray: %s\n", error.c_str());
      return -1;
    }
    NORVA_LOG_TEXT(GetLogger_trayapp(), 500, "Standard mode\n");
    // The name its windows carry (their class), whatever the program file
    // is called: the icon's name in the system tray.
    g_set_prgname("norvatray");
    if (!gtk_init_check(&argc, &argv)) {
      NORVA_LOG_TEXT(GetLogger_trayapp(), 100, "no display to show the tray on");
      return -2;
    }
    platform::resources::StringTable texts({platform::resources::TrayTexts()});
    texts.LoadCatalogue((ProgramFolder() / "norvatray.cat").string());
    return RunTray(texts);
  } catch (...) {
    NORVA_LOG_TEXT(GetLogger_trayapp(), 100, Quenta::CurrentErrorText());
    return -2;
  }
}
