#include "trayapp/gtk/gtk_tray.h"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>
#include <malloc.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "platform/text.h"
#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

namespace {

// The desktop's small icon size.
constexpr int kIconSize = 22;
// Periods of the window's timers: the menu's refresh for a StatusNotifier
// item, and the memory trim after start.
constexpr guint kMenuRefreshMs = 2000;
constexpr guint kTrimDelayMs = 600000;

std::string Utf8(const std::wstring& s) { return platform::text::ToUtf8(s); }

const char* IconName(std::int32_t id) {
  return id == kIconProtected ? "norvatray-protected" : "norvatray-unprotected";
}

// Whether a StatusNotifier host (the watcher) runs on the session bus; no
// bus is no host (never autolaunched).
bool StatusNotifierWatcherRuns() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, &error);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_object_unref(bus);
  return owned;
}

// Runs `f` on the main loop, after what was handed over before it.
void OnMainLoop(std::function<void()> f) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(f)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void TrimMemory() { ::malloc_trim(0); }

}  // namespace

MenuState MenuStateFor(bool serviceAnswers, bool consoleInstalled) {
  return MenuState{consoleInstalled, serviceAnswers && consoleInstalled ? kCommandOpenConsole : kCommandAbout};
}

GdkPixbuf* DrawIcon(std::int32_t id, int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  const bool protectedImage = id == kIconProtected;
  // A disc, green with a check mark when protected, red with a bar when not.
  cairo_arc(cr, s / 2, s / 2, s / 2 - 1, 0, 2 * M_PI);
  if (protectedImage) {
    cairo_set_source_rgb(cr, 0.13, 0.62, 0.25);
  } else {
    cairo_set_source_rgb(cr, 0.80, 0.15, 0.15);
  }
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s / 8);
  if (protectedImage) {
    cairo_move_to(cr, s * 0.27, s * 0.52);
    cairo_line_to(cr, s * 0.44, s * 0.70);
    cairo_line_to(cr, s * 0.74, s * 0.32);
  } else {
    cairo_move_to(cr, s * 0.28, s / 2);
    cairo_line_to(cr, s * 0.72, s / 2);
  }
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

struct GtkTray::Impl {
  const platform::resources::StringTable& texts;
  TrayActions actions;
  GtkStatusIcon* statusIcon = nullptr;
  AppIndicator* indicator = nullptr;
  std::string iconFolder;  // the images of the StatusNotifier item
  GtkWidget* menu = nullptr;
  GtkWidget* consoleItem = nullptr;
  GtkWidget* aboutItem = nullptr;
  guint menuTimer = 0, trimTimer = 0;
  bool aboutOpen = false;

  Impl(const platform::resources::StringTable& t, TrayActions a) : texts(t), actions(std::move(a)) {}

  GtkWidget* Item(std::uint32_t id, const std::wstring& label) {
    GtkWidget* item = gtk_menu_item_new_with_label(Utf8(label).c_str());
    g_object_set_data(G_OBJECT(item), "norva-command", GUINT_TO_POINTER(id));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  }

  void BuildMenu(GtkTray* tray) {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    consoleItem = Item(kCommandOpenConsole, texts.Text(kCommandOpenConsole) + L" " + texts.Text(123));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    aboutItem = Item(kCommandAbout, texts.Text(kCommandAbout));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    Item(kCommandHide, texts.Text(kCommandHide));
    gtk_container_foreach(
        GTK_CONTAINER(menu),
        +[](GtkWidget* item, gpointer data) {
          if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return;
          g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer t) {
                             static_cast<GtkTray*>(t)->Command(
                                 GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(i), "norva-command")));
                           }),
                           data);
        },
        tray);
    gtk_widget_show_all(menu);
  }

  // Makes the GtkStatusIcon at the first Show, showing `image` and
  // `tooltip`. A GtkStatusIcon shows its window, and has the system tray
  // dock it, as it is made (visible is no construction property), so it is
  // made only when the icon is to show: the tray shows nothing before its
  // manager has started (registered with the service). Made once, its window
  // is docked once: hiding it at once, or naming it (which makes its window
  // again), would drop a docked window, and GTK carries what it waited for
  // of a dropped window over to the next one (whose updates it then thaws
  // more often than it froze them). Its name in the system tray is the
  // program's (main.cpp).
  void MakeStatusIcon(GtkTray* tray, GdkPixbuf* image, const std::string& tooltip) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    statusIcon = gtk_status_icon_new_from_pixbuf(image);
    gtk_status_icon_set_title(statusIcon, Utf8(texts.Text(kTextProductName)).c_str());
    gtk_status_icon_set_tooltip_text(statusIcon, tooltip.c_str());
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(statusIcon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                       auto* t = static_cast<GtkTray*>(data);
                       t->impl_->RefreshMenu(true);
                       gtk_menu_popup_at_pointer(t->Menu(), nullptr);
                     }),
                     tray);
    g_signal_connect(statusIcon, "button-press-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                       if (event->type == GDK_2BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
                         static_cast<GtkTray*>(data)->DoubleClick();
                         return TRUE;
                       }
                       return FALSE;
                     }),
                     tray);
  }

  // Sensitivity of the console item and the bold default item.
  void RefreshMenu(bool askService) {
    const bool console = actions.consoleInstalled && actions.consoleInstalled();
    const bool answers = askService && console && actions.serviceAnswers && actions.serviceAnswers();
    const MenuState state = MenuStateFor(answers, console);
    gtk_widget_set_sensitive(consoleItem, state.consoleEnabled);
    for (GtkWidget* item : {consoleItem, aboutItem}) {
      GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
      const std::uint32_t id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "norva-command"));
      const std::string text = gtk_label_get_text(GTK_LABEL(label));
      gchar* markup = g_markup_printf_escaped(id == state.defaultCommand ? "<b>%s</b>" : "%s", text.c_str());
      gtk_label_set_markup(GTK_LABEL(label), markup);
      g_free(markup);
    }
  }
};

GtkTray::GtkTray(const platform::resources::StringTable& texts, TrayActions actions, Host host)
    : impl_(std::make_unique<Impl>(texts, std::move(actions))) {
  impl_->BuildMenu(this);
  GdkPixbuf* windowIcon = DrawIcon(kIconProtected, 48);
  gtk_window_set_default_icon(windowIcon);
  g_object_unref(windowIcon);
  if (host == Host::kStatusNotifier || (host == Host::kAuto && StatusNotifierWatcherRuns())) {
    // The item names its images by file in a folder of the tray's own.
    gchar* folder = g_dir_make_tmp("norvatray-XXXXXX", nullptr);
    if (folder) {
      impl_->iconFolder = folder;
      g_free(folder);
      for (std::int32_t id : {kIconProtected, kIconNotProtected}) {
        GdkPixbuf* image = DrawIcon(id, kIconSize);
        const std::string file = impl_->iconFolder + "/" + IconName(id) + ".png";
        gdk_pixbuf_save(image, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(image);
      }
      impl_->indicator =
          app_indicator_new_with_path("norvatray", IconName(kIconNotProtected),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl_->iconFolder.c_str());
      app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
      app_indicator_set_secondary_activate_target(impl_->indicator, impl_->aboutItem);
      impl_->menuTimer = g_timeout_add(
          kMenuRefreshMs,
          +[](gpointer data) -> gboolean {
            static_cast<Impl*>(data)->RefreshMenu(false);
            return G_SOURCE_CONTINUE;
          },
          impl_.get());
    }
  }
  impl_->trimTimer = g_timeout_add(
      kTrimDelayMs,
      +[](gpointer) -> gboolean {
        TrimMemory();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  impl_->RefreshMenu(false);
}

GtkTray::~GtkTray() {
  // What was handed over and not yet run runs now, while the tray still is.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  if (impl_->menuTimer) g_source_remove(impl_->menuTimer);
  if (impl_->trimTimer) g_source_remove(impl_->trimTimer);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->statusIcon) g_object_unref(impl_->statusIcon);
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
  if (!impl_->iconFolder.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->iconFolder, ec);
  }
}

bool GtkTray::UsesStatusNotifier() const { return impl_->indicator != nullptr; }

void GtkTray::Show(const IconAppearance& appearance) {
  OnMainLoop([tray = this, impl = impl_.get(), appearance] {
    const std::string tooltip = Utf8(appearance.tooltip);
    if (impl->indicator) {
      app_indicator_set_icon_full(impl->indicator, IconName(appearance.image), tooltip.c_str());
      app_indicator_set_title(impl->indicator, tooltip.c_str());
      app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
      return;
    }
    GdkPixbuf* image = DrawIcon(appearance.image, kIconSize);
    if (!impl->statusIcon) {
      impl->MakeStatusIcon(tray, image, tooltip);
    } else {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_from_pixbuf(impl->statusIcon, image);
      gtk_status_icon_set_tooltip_text(impl->statusIcon, tooltip.c_str());
      gtk_status_icon_set_visible(impl->statusIcon, TRUE);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    g_object_unref(image);
  });
}

void GtkTray::Remove() {
  OnMainLoop([impl = impl_.get()] {
    if (impl->indicator) {
      app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_PASSIVE);
      return;
    }
    if (!impl->statusIcon) return;  // never shown
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_status_icon_set_visible(impl->statusIcon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  });
}

void GtkTray::Quit() {
  OnMainLoop([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkTray::Run() { gtk_main(); }

void GtkTray::DoubleClick() {
  const bool console = impl_->actions.consoleInstalled && impl_->actions.consoleInstalled();
  if (console && impl_->actions.serviceAnswers && impl_->actions.serviceAnswers()) {
    Command(kCommandOpenConsole);
  } else {
    Command(kCommandAbout);
  }
}

void GtkTray::Command(std::uint32_t id) {
  switch (id) {
    case kCommandOpenConsole:
      if (impl_->actions.openConsole) impl_->actions.openConsole();
      break;
    case kCommandAbout:
      if (impl_->aboutOpen || !impl_->actions.about) break;  // one About at a time
      impl_->aboutOpen = true;
      impl_->actions.about();
      impl_->aboutOpen = false;
      break;
    case kCommandHide:
      if (impl_->actions.hide) impl_->actions.hide();
      break;
    default:
      break;
  }
  TrimMemory();
}

GtkMenu* GtkTray::Menu() { return GTK_MENU(impl_->menu); }

}  // namespace Tarsk::TRAYAPP
