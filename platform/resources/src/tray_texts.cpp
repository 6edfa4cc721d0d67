// Texts of the tray program: its tooltips, menu, About dialog and the
// addresses it opens (catalogue "norvatray.cat").
#include "platform/resources/string_table.h"

namespace platform::resources {
namespace {

// clang-format off
constexpr Entry kTrayTexts[] = {
    // Tooltips and names.
    {120, L"Norva Halde 8.0"},
    {121, L"Norva Halde 8.0.\nNo connection with the anti-virus service."},
    {122, L"Norva Storage"},
    {123, L"Norva Halde"},  // the short name, in the console command

    // The About dialog.
    {353, L"Application version: %s"},
    {400, L"About"},
    {401, L"OK"},
    {402, L"Support..."},
    {403, L"Installed updates:"},
    {404, L"\u00a9 Velmor Lab. All rights reserved. This product is protected by copyright law and "
          L"international treaties."},
    {409, L"www.velmorlab.com"},
    {411, L"View the licence agreement"},

    // Addresses: the support help desk and the knowledge-base prefix to which
    // an update's identifier is appended.
    {571, L"https://support.velmorlab.com/helpdesk/"},
    {821, L"https://support.velmorlab.com/kb/"},

    // The context menu.
    {32776, L"Open console"},
    {32777, L"About"},
    {32778, L"Hide"},
};
// clang-format on

}  // namespace

std::span<const Entry> TrayTexts() { return kTrayTexts; }

}  // namespace platform::resources
