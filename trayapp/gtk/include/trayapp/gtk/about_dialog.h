// The About dialog: the product's name and version, the installed updates
// (each identifier a link to its knowledge-base page), the maker's web site,
// the licence agreement and the support page.
//
// Without product information (the service did not answer) the short form
// shows only the name, the legal notice and the links.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/resources/string_table.h"
#include "tarsk/datastruct/product_info.h"

namespace Tarsk::TRAYAPP {

class CAboutProductDlg {
 public:
  // Opens an address or a file on the desktop.
  using Opener = std::function<void(const std::string& target)>;

  // `info` null makes the short form.
  CAboutProductDlg(const platform::resources::StringTable& texts, const BL::ProductInfo* info, Opener opener);
  ~CAboutProductDlg();
  CAboutProductDlg(const CAboutProductDlg&) = delete;
  CAboutProductDlg& operator=(const CAboutProductDlg&) = delete;

  GtkWidget* Widget() const { return dialog_; }
  // Shows the dialog modally over `parent` (may be null) until it is closed.
  void Run(GtkWindow* parent);

  bool IsShort() const { return !full_; }
  std::wstring VersionLine() const { return versionLine_; }
  // The text of the update list and, per update in order, its link's
  // character range [start, end).
  const std::wstring& UpdatesText() const { return updatesText_; }
  const std::vector<std::pair<int, int>>& LinkRanges() const { return links_; }

  // The update whose link holds the character at `offset`; -1 for none.
  int LinkAt(int offset) const;
  // What the dialog's links do.
  void OpenUpdate(int index);
  void OpenWebSite();
  void OpenLicence();
  void OpenSupport();

  // The web-site address opened for a link text: "http://" put before a text
  // that names no scheme of its own.
  static std::string WebAddress(const std::wstring& text);

 private:
  void BuildUpdates(GtkWidget* box);
  static gboolean OnTextEvent(GtkWidget* view, GdkEvent* event, gpointer self);

  const platform::resources::StringTable& texts_;
  BL::ProductInfo info_;
  bool full_;
  Opener opener_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* updatesView_ = nullptr;
  std::wstring versionLine_;
  std::wstring updatesText_;
  std::vector<std::pair<int, int>> links_;
};

}  // namespace Tarsk::TRAYAPP
