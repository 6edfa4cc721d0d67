// The product's notification-area icon as the tray keeps it: whether it is
// shown, its image (202 protected, 209 not protected) and its tooltip, which
// follow the protection state. What the desktop shows is the view's: the icon
// hands it every change.
//
// The state arrives on the dispatch and poll threads and the menu acts on the
// user-interface thread: one lock serializes every change and its hand-over
// to the view, so the view receives the changes in the order they were made.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/resources/string_table.h"
#include "trayapp/product_state.h"

namespace Tarsk::TRAYAPP {

inline constexpr std::int32_t kIconProtected = 202;
inline constexpr std::int32_t kIconNotProtected = 209;
inline constexpr std::uint32_t kTextProductName = 120;
inline constexpr std::uint32_t kTextNoConnection = 121;
// The tooltip holds at most this many characters.
inline constexpr std::size_t kTooltipMax = 127;

struct IconAppearance {
  std::int32_t image = 0;
  std::wstring tooltip;
  friend bool operator==(const IconAppearance&, const IconAppearance&) = default;
};

// The desktop's side. Called from any thread, in order; an implementation
// that must act on one thread hands the call over to it.
class TrayIconView {
 public:
  virtual ~TrayIconView() = default;
  // Shows the icon, or changes what it shows.
  virtual void Show(const IconAppearance& appearance) = 0;
  // Removes the icon from the notification area.
  virtual void Remove() = 0;
};

class CTrayIcon : public Observer {
 public:
  CTrayIcon(TrayIconView& view, const platform::resources::StringTable& texts);

  // Marks the icon visible and shows it (the tray's start).
  void Add();
  // Removes it from the notification area; it stays visible, so the next
  // refresh shows it again.
  void Delete();
  // Marks the icon hidden and removes it (the tray's end).
  void Hide();
  // Shows the text of `id` as the tooltip (cut to kTooltipMax characters).
  void SetTooltipText(std::uint32_t id);
  // The tooltip back to the product's name, the image cleared; shown at the
  // next refresh.
  void FillNotificationData();
  // The menu's Hide: asks the subject to close the tray.
  void RequestHide();

  // Follows the state of the subject.
  void update() override;

  bool Shown() const;
  IconAppearance Appearance() const;

 private:
  std::int32_t ImageId() const;
  void Refresh();  // with mu_ held

  TrayIconView& view_;
  const platform::resources::StringTable& texts_;
  mutable std::mutex mu_;
  bool visible_ = true;
  bool shown_ = false;
  IconAppearance appearance_;
};

}  // namespace Tarsk::TRAYAPP
