/*
 * Holds the icon's image and tooltip and passes them to the view. visible_ says whether the icon
 * is wanted, shown_ whether the view has it now, and mu_ guards both along with the appearance.
 * The image is worked out from the subject's state at each Refresh, not taken from the
 * notification.
 */
#include "trayapp/tray_icon.h"

#include "trayapp/logger.h"

namespace Tarsk::TRAYAPP {

CTrayIcon::CTrayIcon(TrayIconView& view, const platform::resources::StringTable& texts)
    : view_(view), texts_(texts) {
  appearance_.tooltip = texts_.Text(kTextProductName).substr(0, kTooltipMax);
}

std::int32_t CTrayIcon::ImageId() const {
  // Runs with mu_ held and takes the subject's state lock. That cannot deadlock with update,
  // because the subject releases that lock before it calls its observers.
  const ProductStateSubject* s = subject();
  return s && s->getState() == ProtectionState_On ? kIconProtected : kIconNotProtected;
}

// The caller must hold mu_, as Add and update do.
void CTrayIcon::Refresh() {
  if (!visible_) return;
  appearance_.image = ImageId();
  view_.Show(appearance_);
  shown_ = true;
}

void CTrayIcon::Add() {
  std::lock_guard lock(mu_);
  visible_ = true;
  Refresh();
}

void CTrayIcon::Delete() {
  std::lock_guard lock(mu_);
  appearance_.image = 0;
  // The test keeps Remove from being called for an icon that the view does not have. Unlike Hide,
  // this leaves visible_ as it was.
  if (shown_) view_.Remove();
  shown_ = false;
}

void CTrayIcon::Hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
  appearance_.image = 0;
  if (shown_) view_.Remove();
  shown_ = false;
}

void CTrayIcon::SetTooltipText(std::uint32_t id) {
  std::lock_guard lock(mu_);
  appearance_.tooltip = texts_.Text(id).substr(0, kTooltipMax);
  // While the icon is not shown the text is only stored, and the next Refresh brings it to the
  // view.
  if (shown_) view_.Show(appearance_);
}

void CTrayIcon::FillNotificationData() {
  // Changes the stored appearance only; the view is not called here.
  std::lock_guard lock(mu_);
  appearance_.tooltip = texts_.Text(kTextProductName).substr(0, kTooltipMax);
  appearance_.image = 0;
}

void CTrayIcon::RequestHide() {
  if (ProductStateSubject* s = subject()) s->requestExit();
}

void CTrayIcon::update() {
  const ProductStateSubject* s = subject();
  if (!s) return;
  const ProtectionState state = s->getState();
  std::lock_guard lock(mu_);
  if (state == ProtectionState_HideIcon) {
    NORVA_LOG(GetLogger_trayapp(), 500, "updateProductState()",
              "state == ProtectionState_HideIcon. TrayIcon hided.");
    visible_ = false;
    appearance_.image = 0;
    if (shown_) view_.Remove();
    shown_ = false;
    return;
  }
  visible_ = true;
  // Other states keep the tooltip they find; the product name returns through the manager's
  // handling of product state 2.
  if (state == ProtectionState_NoConnection) {
    appearance_.tooltip = texts_.Text(kTextNoConnection).substr(0, kTooltipMax);
  }
  Refresh();
}

bool CTrayIcon::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

IconAppearance CTrayIcon::Appearance() const {
  std::lock_guard lock(mu_);
  return appearance_;
}

}  // namespace Tarsk::TRAYAPP
