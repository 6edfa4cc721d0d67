// The About dialog and the context menu, in this process on an X server of
// the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "desktop.h"
#include "platform/testing/eventually.h"
#include "platform/testing/temp_dir.h"
#include "trayapp/gtk/about_dialog.h"
#include "trayapp/gtk/desktop.h"
#include "trayapp/gtk/gtk_tray.h"

namespace {

using namespace Tarsk::TRAYAPP;

// Checks the About dialog and the tray menu by calling their methods directly and reading back
// texts, link ranges and recorded actions, so no test depends on pixels or pointer events. Tests
// that create widgets share one X server and one GTK initialisation through the fixture's static
// members, and are skipped when either fails. The address and menu-state tests need no display and
// stand outside the fixture. Callbacks handed to the dialog and tray append to local vectors,
// whose order is then compared. The last test swaps PATH to catch the program that opens links.
class OnDisplay : public ::testing::Test {
 protected:
  // GTK is set up once in a process and keeps its display: the X server
  // lives as long as the process (a repeated run finds it), and goes with it.
  static void SetUpTestSuite() {
    if (desktop_) return;
    desktop_ = std::make_unique<traytest::Desktop>(false);
    // The Desktop constructor sets DISPLAY, so GTK can only be initialised after it. If either
    // step fails the flag stays false while desktop_ is already set, so a repeated run skips again
    // rather than retrying.
    if (desktop_->Running()) gtkReady_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!gtkReady_) GTK_SKIP();
  }
  // GTEST_SKIP returns only from the function it stands in. That is enough here because SetUp does
  // nothing after this call, and a skip during SetUp keeps the test body from running.
  static void GTK_SKIP() { GTEST_SKIP() << "no X server"; }

  static inline std::unique_ptr<traytest::Desktop> desktop_;
  static inline bool gtkReady_ = false;
  platform::resources::StringTable texts_{{platform::resources::TrayTexts()}};
};

// Builds two patches in a fixed order, which the tests rely on: index 0 has a braced identifier,
// index 1 a plain one and a name with a non-ASCII letter.
Tarsk::BL::ProductInfo Product(std::string version) {
  Tarsk::BL::ProductInfo info;
  info.ProductVersion = std::move(version);
  for (auto [name, uid] : {std::pair{L"Critical fix", L"{A1}"}, std::pair{L"Mise à jour", L"KB-2"}}) {
    auto patch = std::make_shared<Tarsk::PatchInfo>(uid);
    patch->display_name = name;
    info.InstalledPatches.push_back(patch);
  }
  return info;
}

TEST_F(OnDisplay, AboutListsTheUpdatesWithTheirIdentifiersAsLinks) {
  std::vector<std::string> opened;
  const Tarsk::BL::ProductInfo info = Product("8.0.1.7");
  CAboutProductDlg dialog(texts_, &info, [&](const std::string& t) { opened.push_back(t); });
  EXPECT_FALSE(dialog.IsShort());
  EXPECT_EQ(dialog.VersionLine(), L"Application version: 8.0.1.7");
  EXPECT_EQ(dialog.UpdatesText(), L"Critical fix : {A1}\nMise à jour : KB-2");
  ASSERT_EQ(dialog.LinkRanges().size(), 2u);

  // Where a click lands, by character: the name and " : " open nothing.
  const struct {
    // Offsets count characters, not UTF-8 bytes. "Critical fix" fills 0 to 11 and " : " 12 to 14,
    // so {A1} is 15 to 18 and the line break 19. The second name starts at 20 and KB-2 fills 34 to
    // 37; counted in bytes, the "à" would shift it by one.
    int offset;
    int link;
  } clicks[] = {{0, -1}, {12, -1}, {14, -1}, {15, 0}, {18, 0}, {19, -1}, {20, -1}, {34, 1}, {37, 1}, {38, -1}};
  for (const auto& c : clicks) EXPECT_EQ(dialog.LinkAt(c.offset), c.link) << c.offset;

  // Indexes start at 0, so 1 is KB-2. The three addresses expected below also show that index 2
  // and the missing licence opened nothing.
  dialog.OpenUpdate(1);
  dialog.OpenUpdate(2);  // no such update
  dialog.OpenSupport();
  dialog.OpenWebSite();
  dialog.OpenLicence();  // no eula.txt beside the test program
  EXPECT_EQ(opened, (std::vector<std::string>{"https://support.velmorlab.com/kb/KB-2",
                                              "https://support.velmorlab.com/helpdesk/", "http://www.velmorlab.com"}));
}

TEST_F(OnDisplay, AboutWithoutProductInformationOrVersion) {
  CAboutProductDlg brief(texts_, nullptr, [](const std::string&) {});
  EXPECT_TRUE(brief.IsShort());
  EXPECT_EQ(brief.UpdatesText(), L"");
  EXPECT_EQ(brief.VersionLine(), L"");

  // An empty ProductInfo differs from a null one: the version line is then shown with zeros
  // instead of being left empty.
  Tarsk::BL::ProductInfo bare;
  CAboutProductDlg full(texts_, &bare, [](const std::string&) {});
  EXPECT_EQ(full.VersionLine(), L"Application version: 0.0.0.0");
  EXPECT_EQ(full.UpdatesText(), L"");
  EXPECT_EQ(full.LinkAt(0), -1);
}

TEST(AboutAddress, WebSiteTextsGetASchemeOnlyWhenTheyHaveNone) {
  // The scheme is recognised in either case and without slashes after the colon, and such texts
  // come back unchanged. An empty text still gets the prefix.
  const std::pair<const wchar_t*, const char*> cases[] = {
      {L"www.velmorlab.com", "http://www.velmorlab.com"},
      {L"HTTP://Velmorlab.com", "HTTP://Velmorlab.com"},
      {L"http:velmorlab.com", "http:velmorlab.com"},
      {L"https://velmorlab.com", "https://velmorlab.com"},
      {L"", "http://"},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(CAboutProductDlg::WebAddress(text), address);
}

TEST(TrayMenu, ConsoleItemAndDefaultItem) {
  const struct {
    bool answers, console;
    MenuState state;
  } cases[] = {
      {true, true, {true, kCommandOpenConsole}},
      {false, true, {true, kCommandAbout}},  // the console stays enabled
      {true, false, {false, kCommandAbout}},
      {false, false, {false, kCommandAbout}},
  };
  // Enabling the console item depends on the console alone, while making it the default needs the
  // service to answer as well.
  for (const auto& c : cases) EXPECT_EQ(MenuStateFor(c.answers, c.console), c.state) << c.answers << c.console;
}

// The menu as built: items, their texts, the console item's state; the
// commands reach their actions, and a double click picks console or About.
TEST_F(OnDisplay, MenuItemsRunTheirCommands) {
  // The actions capture these flags by reference, so changing them later alters what DoubleClick
  // chooses without building another tray.
  bool console = false, answers = true;
  std::vector<std::string> ran;
  TrayActions actions;
  actions.serviceAnswers = [&] { return answers; };
  actions.consoleInstalled = [&] { return console; };
  actions.openConsole = [&] { ran.push_back("console"); };
  actions.about = [&] { ran.push_back("about"); };
  actions.hide = [&] { ran.push_back("hide"); };
  GtkTray tray(texts_, actions, GtkTray::Host::kStatusIcon);
  EXPECT_FALSE(tray.UsesStatusNotifier());

  std::vector<std::pair<std::string, bool>> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.Menu()));
  for (GList* l = children; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    // A separator is itself a GtkMenuItem, so it has to be told apart before the label is read.
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
      items.emplace_back("-", true);
    } else {
      items.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), gtk_widget_get_sensitive(item));
      // Activating from code emits the signal even on an insensitive item, which is why "console"
      // is recorded although that item is disabled.
      gtk_menu_item_activate(GTK_MENU_ITEM(item));
    }
  }
  // Only the list belongs to the caller; the widgets in it stay the menu's.
  g_list_free(children);
  const std::vector<std::pair<std::string, bool>> expected{
      {"Open console Norva Halde", false}, {"-", true}, {"<b>About</b>", true}, {"-", true}, {"Hide", true}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(ran, (std::vector<std::string>{"console", "about", "hide"}));

  ran.clear();
  tray.DoubleClick();  // no console
  console = true;
  tray.DoubleClick();
  answers = false;
  tray.DoubleClick();  // the service does not answer
  EXPECT_EQ(ran, (std::vector<std::string>{"about", "console", "about"}));
}

// Links go to xdg-open, found in PATH, with the address as its one argument.
TEST_F(OnDisplay, LinksOpenWithXdgOpen) {
  platform::testing::TempDir bin("xdg-open");
  const std::string capture = bin.File("opened.txt");
  {
    // The inner scope closes the stream, so the script is fully written and no longer open for
    // writing when it is run.
    std::ofstream script(bin.File("xdg-open"));
    script << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << capture << "'\n";
  }
  ::chmod(bin.File("xdg-open").c_str(), 0755);
  // Copied into a string because setenv may invalidate the pointer getenv returned, and the value
  // is needed again to restore PATH.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.str() + ":" + path).c_str(), 1);
  // A shell would run the substitution, creating the file "ran", and would split the address at
  // the space.
  const std::string tricky = "https://support.velmorlab.com/kb/$(touch " + bin.File("ran") + ");x y";
  EXPECT_TRUE(OpenWithDesktop(tricky));
  ::setenv("PATH", path.c_str(), 1);
  std::string line;
  // The script runs in another process, so its output is polled for. On a timeout the line stays
  // empty and the comparison below fails.
  platform::testing::Eventually([&] {
    std::ifstream in(capture);
    std::getline(in, line);
    return !line.empty();
  });
  EXPECT_EQ(line, "1|" + tricky);
  EXPECT_FALSE(std::filesystem::exists(bin.File("ran"))) << "no shell saw the address";
}

}  // namespace
