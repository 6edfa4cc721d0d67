/*
 * Builds the About dialog once in the constructor and then serves its links and buttons from the
 * stored texts and product data. With product information it adds the version line and a scrolling
 * list of updates, for which BuildUpdates records the character range of each identifier. A click
 * in that list is turned into a text offset, looked up in the ranges and passed on to OpenUpdate.
 * Links leave the dialog through the opener callback given to the constructor, so this code starts
 * no program itself. Run may be called repeatedly, as it hides the dialog at the end and leaves
 * destruction to the destructor.
 */
#include "trayapp/gtk/about_dialog.h"

#include <strings.h>

#include <filesystem>

#include "platform/resources/format.h"
#include "platform/text.h"
#include "trayapp/gtk/desktop.h"
#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

namespace {

namespace text = platform::text;

// Text ids of the dialog.
constexpr std::uint32_t kProductName = 120;
constexpr std::uint32_t kVersionFormat = 353;
constexpr std::uint32_t kCaption = 400;
constexpr std::uint32_t kOk = 401;
constexpr std::uint32_t kSupportButton = 402;
constexpr std::uint32_t kUpdatesLabel = 403;
constexpr std::uint32_t kLegalNotice = 404;
constexpr std::uint32_t kWebSite = 409;
constexpr std::uint32_t kLicence = 411;
constexpr std::uint32_t kSupportAddress = 571;
constexpr std::uint32_t kKnowledgeBase = 821;

// Positive, because GTK's own responses such as GTK_RESPONSE_OK are negative and the two must not
// collide.
constexpr int kResponseSupport = 1;

std::string Utf8(const std::wstring& s) { return text::ToUtf8(s); }

// Returns a widget with a floating reference, which the container it is packed into takes over.
// Long texts wrap at about 60 characters.
GtkWidget* Label(const std::wstring& s) {
  GtkWidget* label = gtk_label_new(Utf8(s).c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  return label;
}

// A blue underlined text that runs `action` when clicked.
GtkWidget* Link(const std::wstring& s, std::function<void()>* action) {
  // Takes ownership of action, which must come from new: the signal connection deletes it when the
  // button goes away.
  GtkWidget* button = gtk_button_new();
  gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
  GtkWidget* label = gtk_label_new(nullptr);
  // The escaping variant is needed because a & or < in the text would otherwise be read as markup.
  gchar* markup = g_markup_printf_escaped("<span foreground=\"blue\" underline=\"single\">%s</span>", Utf8(s).c_str());
  gtk_label_set_markup(GTK_LABEL(label), markup);
  g_free(markup);
  gtk_container_add(GTK_CONTAINER(button), label);
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  // The plus signs turn the lambdas into the plain function pointers that the C interface expects.
  // The second one is the destroy notification that frees the action.
  g_signal_connect_data(
      button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      action, +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      static_cast<GConnectFlags>(0));
  return button;
}

}  // namespace

// The texts are held by reference and read again whenever a link is used, so the table must
// outlive the dialog; the product information is copied. The opener is called without a test, so
// it must hold a function.
CAboutProductDlg::CAboutProductDlg(const platform::resources::StringTable& texts, const BL::ProductInfo* info,
                                   Opener opener)
    : texts_(texts), full_(info != nullptr), opener_(std::move(opener)) {
  if (info) info_ = *info;
  dialog_ = gtk_dialog_new();
  // Holds a reference of our own, so dialog_ stays valid until the destructor releases it.
  g_object_ref_sink(dialog_);
  gtk_window_set_title(GTK_WINDOW(dialog_), Utf8(texts_.Text(kCaption)).c_str());
  gtk_window_set_resizable(GTK_WINDOW(dialog_), FALSE);
  gtk_window_set_position(GTK_WINDOW(dialog_), GTK_WIN_POS_CENTER_ON_PARENT);
  gtk_window_set_icon_name(GTK_WINDOW(dialog_), "norvatray-protected");
  gtk_dialog_add_button(GTK_DIALOG(dialog_), Utf8(texts_.Text(kSupportButton)).c_str(), kResponseSupport);
  gtk_dialog_add_button(GTK_DIALOG(dialog_), Utf8(texts_.Text(kOk)).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_OK);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_pack_start(GTK_BOX(box), Label(texts_.Text(kProductName)), FALSE, FALSE, 0);
  if (full_) {
    const std::wstring version = info_.ProductVersion.empty() ? L"0.0.0.0" : text::FromUtf8(info_.ProductVersion);
    versionLine_ = platform::resources::FormatText(texts_.Text(kVersionFormat), {version});
    NORVA_LOG(GetLogger_trayapp(), 500, "CTrayWndImpl::_OnRButtonDown",
              "Product version is: " << info_.ProductVersion);
    gtk_box_pack_start(GTK_BOX(box), Label(versionLine_), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), Label(texts_.Text(kUpdatesLabel)), FALSE, FALSE, 0);
    BuildUpdates(box);
  }
  gtk_box_pack_start(GTK_BOX(box), Label(texts_.Text(kLegalNotice)), FALSE, FALSE, 0);
  // The action captures this, which is sound because the object cannot be copied and the
  // destructor destroys the button before the object is gone.
  gtk_box_pack_start(GTK_BOX(box), Link(texts_.Text(kWebSite), new std::function<void()>([this] { OpenWebSite(); })),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), Link(texts_.Text(kLicence), new std::function<void()>([this] { OpenLicence(); })),
                     FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog_))), box, TRUE, TRUE, 0);
  // Shows the contents only; the dialog window itself appears when gtk_dialog_run is called.
  gtk_widget_show_all(box);
}

CAboutProductDlg::~CAboutProductDlg() {
  // Destroying comes first: it takes down the child widgets and with them the handlers that point
  // to this object. Only then is our reference dropped.
  gtk_widget_destroy(dialog_);
  g_object_unref(dialog_);
}

void CAboutProductDlg::BuildUpdates(GtkWidget* box) {
  // "name : identifier" a line; the identifier is the link.
  int position = 0;
  // Position runs along updatesText_ and counts the newline between lines. For a name of 5 and an
  // identifier of 3 characters the first link is [8, 11); a second such line starts at 12 and its
  // link is [20, 23).
  for (const std::shared_ptr<PatchInfo>& patch : info_.InstalledPatches) {
    if (!patch) continue;
    if (!updatesText_.empty()) {
      updatesText_ += L"\n";
      ++position;
    }
    const std::wstring line = patch->display_name + L" : " + patch->uid;
    // The 3 is the length of the separator " : ".
    const int start = position + static_cast<int>(patch->display_name.size() + 3);
    updatesText_ += line;
    position += static_cast<int>(line.size());
    // GTK counts offsets in characters, not bytes. A wchar_t holds a whole character on Linux, so
    // the counts taken from the wide text fit the UTF-8 buffer.
    links_.emplace_back(start, position);
  }
  GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
  // The table of the buffer owns the tag, and the loop below finds it by its name.
  GtkTextTag* tag = gtk_text_buffer_create_tag(buffer, "link", "foreground", "blue", "underline",
                                               PANGO_UNDERLINE_SINGLE, nullptr);
  (void)tag;
  // The closing newline goes into the buffer only, so updatesText_ and the ranges are not affected
  // by it.
  const std::string body = Utf8(updatesText_.empty() ? updatesText_ : updatesText_ + L"\n");
  gtk_text_buffer_set_text(buffer, body.c_str(), -1);
  for (const auto& [start, end] : links_) {
    GtkTextIter a, b;
    gtk_text_buffer_get_iter_at_offset(buffer, &a, start);
    gtk_text_buffer_get_iter_at_offset(buffer, &b, end);
    // The tag gives the link its look; clicks are decided by links_ alone.
    gtk_text_buffer_apply_tag_by_name(buffer, "link", &a, &b);
  }
  updatesView_ = gtk_text_view_new_with_buffer(buffer);
  // The view has taken its own reference, so ours can go.
  g_object_unref(buffer);
  gtk_text_view_set_editable(GTK_TEXT_VIEW(updatesView_), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(updatesView_), FALSE);
  // This signal comes after the view has handled the event, so the selection that OnTextEvent asks
  // about is already up to date.
  g_signal_connect(updatesView_, "event-after", G_CALLBACK(OnTextEvent), this);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
  // The dialog cannot be resized, so a list longer than this area has to scroll.
  gtk_widget_set_size_request(scrolled, 380, 80);
  gtk_container_add(GTK_CONTAINER(scrolled), updatesView_);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
}

gboolean CAboutProductDlg::OnTextEvent(GtkWidget* view, GdkEvent* event, gpointer data) {
  // Acts on release of the primary button, when it is known whether the press became a drag.
  if (event->type != GDK_BUTTON_RELEASE || event->button.button != GDK_BUTTON_PRIMARY) return FALSE;
  auto* self = static_cast<CAboutProductDlg*>(data);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  GtkTextIter start, end;
  // A selection made by dragging is no click on a link.
  if (gtk_text_buffer_get_selection_bounds(buffer, &start, &end)) return FALSE;
  gint x = 0, y = 0;
  // The event gives a place in the visible part of the view. The conversion adds the scroll
  // position, without which a click in a scrolled list would hit the wrong line.
  gtk_text_view_window_to_buffer_coords(GTK_TEXT_VIEW(view), GTK_TEXT_WINDOW_WIDGET, static_cast<gint>(event->button.x),
                                        static_cast<gint>(event->button.y), &x, &y);
  GtkTextIter at;
  // False when the place is not over text, so a click beside or below the lines opens nothing.
  if (!gtk_text_view_get_iter_at_location(GTK_TEXT_VIEW(view), &at, x, y)) return FALSE;
  const int index = self->LinkAt(gtk_text_iter_get_offset(&at));
  if (index >= 0) self->OpenUpdate(index);
  return FALSE;
}

int CAboutProductDlg::LinkAt(int offset) const {
  for (std::size_t i = 0; i < links_.size(); ++i) {
    // The end is exclusive: for [8, 11) the offsets 8 to 10 match and 11, the newline, does not.
    // An empty identifier gives an empty range that matches nothing.
    if (links_[i].first < links_[i].second && offset >= links_[i].first && offset < links_[i].second) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void CAboutProductDlg::OpenUpdate(int index) {
  // Accepts an index from outside, including the -1 of LinkAt, and ignores one that is out of
  // range.
  if (index < 0 || static_cast<std::size_t>(index) >= info_.InstalledPatches.size()) return;
  const std::shared_ptr<PatchInfo>& patch = info_.InstalledPatches[static_cast<std::size_t>(index)];
  // The identifier is appended directly, so the text has to end exactly where it belongs.
  if (patch) opener_(Utf8(texts_.Text(kKnowledgeBase) + patch->uid));
}

std::string CAboutProductDlg::WebAddress(const std::wstring& linkText) {
  const std::string address = Utf8(linkText);
  // The comparison ignores case and includes the colon, so a host name that merely begins with
  // http still gets the prefix. Texts shorter than the prefix simply do not match.
  if (::strncasecmp(address.c_str(), "http:", 5) == 0 || ::strncasecmp(address.c_str(), "https:", 6) == 0) {
    return address;
  }
  return "http://" + address;
}

void CAboutProductDlg::OpenWebSite() { opener_(WebAddress(texts_.Text(kWebSite))); }

void CAboutProductDlg::OpenLicence() {
  const std::filesystem::path eula = ProgramFolder() / "eula.txt";
  std::error_code ec;
  // With the error code the test does not throw; if the file is missing or cannot be examined,
  // nothing is opened.
  if (std::filesystem::is_regular_file(eula, ec)) opener_(eula.string());
}

void CAboutProductDlg::OpenSupport() { opener_(Utf8(texts_.Text(kSupportAddress))); }

void CAboutProductDlg::Run(GtkWindow* parent) {
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog_), parent);
  // The support button also ends gtk_dialog_run, so the loop shows the dialog again after opening
  // the page. OK or closing the window leaves the loop.
  for (;;) {
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog_));
    if (response != kResponseSupport) break;
    OpenSupport();
  }
  // gtk_dialog_run keeps the window from being destroyed when it is closed, so hiding it is enough
  // and Run can show it again.
  gtk_widget_hide(dialog_);
}

}  // namespace Tarsk::TRAYAPP
