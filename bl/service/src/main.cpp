// norvasrv, the main service.
//
//   norvasrv --foreground    runs the service in this process until SIGTERM or SIGINT
//                            (how systemd's unit and ./run.sh start it)
//   norvasrv --upgrade-access-list
//                            brings the access list an earlier version stored up to
//                            this version's (the package's upgrade runs it; see
//                            UpgradeStoredAccessList) and says what it found
//
// Folders come from NORVAHALDEAPPDATA (data, default /var/lib/norva),
// NORVA_CONFIG_DIR (registry, default /etc/norva) and NORVA_RPC_DIR (sockets,
// pid and status files, default /run/norva).
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/logging.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/threading.h"
#include "quenta/error.h"
#include "tarsk/bl/access_manager.h"
#include "tarsk/bl/bl_service.h"
#include "tarsk/bl/director.h"
#include "tarsk/bl/director_service.h"
#include "tarsk/bl/process_entry.h"
#include "tarsk/bl/settings_manager.h"
#include "tarsk/bl/system_helpers.h"
#include "tarsk/crash/crash_handler.h"
#include "tool/error.h"
#include "tool/system/data_folder.h"

namespace {

// The crash handler covers the process from its static initialisation on.
const bool kCrashHandlerInstalled = CrashHandler::Install();

constexpr char kUsage[] =
    "Usage: norvasrv --foreground\n"
    "       norvasrv --upgrade-access-list\n"
    "The main service of Norva HALDE: it keeps the settings, runs the tasks (real-time\n"
    "protection, scans, updates) in its worker processes (norvawp, from its own folder)\n"
    "and answers the command-line utility norvacli, the tray and the management service.\n"
    "  --foreground   runs the service in this process until SIGTERM or SIGINT\n"
    "  --upgrade-access-list\n"
    "                 gives the group norva-counters its entry in an access list that an\n"
    "                 earlier version stored as its default, and says what an administrator\n"
    "                 must do for a list that was changed (the package's upgrade runs it)\n"
    "systemd starts it through norvasrv.service; \"norvacli START\" starts it otherwise.\n"
    "Folders: NORVAHALDEAPPDATA (data, default /var/lib/norva), NORVA_CONFIG_DIR\n"
    "(registry, default /etc/norva), NORVA_RPC_DIR (sockets, pid and status files,\n"
    "default /run/norva).\n";

// What an administrator types to add the entry of norva-counters to the
// access list: the list, exported, gets the entry and is imported alone, in
// a private folder removed at the end, so that no export of the whole
// settings is left behind (the commands of "Rights and keys" in
// docs/operations.md, line for line).
constexpr char kAddCountersEntry[] = R"steps(  dir=$(mktemp -d)
  norvacli EXPORT "$dir/norva-settings.xml"
  gid=$(getent group norva-counters | cut -d: -f3)
  list=$(sed -n 's:.*<UserPermissions>\([0-9a-f]*\)</UserPermissions>.*:\1:p' "$dir/norva-settings.xml" |
    tr a-f A-F | basenc --base16 -d | tr -d '\0')
  printf '%s\n' "$list"
  list=$(printf '%s' "$list" | sed -E "s/^(.*D:[A-Z]*(\([^)]*\))*)/\1(A;;0x200;;;S-1-22-2-$gid)/")
  { sed -n '1,/<\/ProductInfo>/p' "$dir/norva-settings.xml"
    echo "<UserPermissions>$(printf '%s\0' "$list" | basenc --base16 -w0)</UserPermissions></NORVA-HALDE-Settings>"
  } >"$dir/norva-rights.xml"
  norvacli IMPORT "$dir/norva-rights.xml"
  rm -rf "$dir"
)steps";

// What an administrator is told of a store that cannot be read: the deepest
// cause the error carries (a record's text may hold another error's whole
// formatted text: its own description is what counts), not where it arose.
std::string UnreadableStoreCause(const std::exception& e) {
  std::string cause;
  if (const auto* system = dynamic_cast<const winapi::last_error*>(&e)) {
    // The one system error of reading the list: its text does not parse.
    if (system->code() == static_cast<std::int32_t>(platform::status::kInvalidAcl)) {
      return "its text is no valid access list (SDDL)";
    }
    return "system error " + std::to_string(system->code());
  }
  if (const auto* error = dynamic_cast<const Quenta::Error*>(&e)) {
    for (const Quenta::ErrorRecord* r = error->record(); r; r = r->next().get()) {
      if (!r->description().empty()) cause = r->description();
    }
    constexpr std::string_view kDescription = ". Description: ";
    for (std::size_t at; (at = cause.rfind(kDescription)) != std::string::npos;) {
      cause = cause.substr(at + kDescription.size());
      if (!cause.empty() && cause.back() == '.') cause.pop_back();
    }
    if (cause.empty()) cause = "error code " + std::to_string(error->code());
  } else {
    cause = e.what();
  }
  while (!cause.empty() && (cause.back() == '.' || cause.back() == '\n')) cause.pop_back();
  return cause.empty() ? std::string("unknown error") : cause;
}

// norvasrv --upgrade-access-list: 0, or 1 when the stored list cannot be read.
int UpgradeAccessList() {
  using Tarsk::BL::StoredAccessList;
  std::wstring folder;
  Tarsk::BL::Director::GetAppDataFolder(folder);
  // The list an import cut short had begun to write is not the stored one.
  Tarsk::BL::SettingsManager::RollBackUnfinishedImport(Tarsk::GetDataFolder());
  const std::filesystem::path store(folder + L"product.dat");
  // Without a store nothing is stored: the first start builds this version's
  // default. A store that cannot even be looked for (a folder on its path
  // that may not be searched, a loop of links) cannot be read either.
  std::error_code looked;
  if (!std::filesystem::exists(store, looked)) {
    if (!looked) return 0;
    std::cerr << "norvasrv: the access list stored in " << store.string() << " could not be read: " << looked.message()
              << ". It is left as it is.\n";
    return 1;
  }
  try {
    Tarsk::Storages::AppDataStorage storage(store.wstring());
    switch (Tarsk::BL::UpgradeStoredAccessList(storage, Tarsk::BL::AdministratorsGroupName())) {
      case StoredAccessList::kNone:
      case StoredAccessList::kGrantsCounters:
        return 0;
      case StoredAccessList::kCountersAdded:
        std::cout
            << "norvasrv: the access list an earlier version stored as its default now gives the group\n"
               "norva-counters the right to read status and statistics (0x200), as this version's default does.\n";
        return 0;
      case StoredAccessList::kLacksCounters:
        std::cout << "norvasrv: the stored access list was changed from an earlier version's default and is kept as\n"
                     "it is. It gives the group norva-counters no right to read status and statistics (0x200):\n"
                     "PCP reads no values of the performance counters (norva-halde-pcp) until it does. To add the\n"
                     "entry, run as root with the service running:\n"
                  << kAddCountersEntry;
        return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "norvasrv: the access list stored in " << store.string()
              << " could not be read: " << UnreadableStoreCause(e) << ". It is left as it is.\n";
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::process::IgnoreBrokenPipes();
  if (CrashHandler::IsHelper(argc, argv)) return CrashHandler::RunHelper(argc, argv);
  if (platform::service::AnswerHelp(argc, argv, kUsage)) return 0;
  // Before any thread exists, so that stop requests reach the control thread only.
  platform::service::ControlRequests::Block();
  // Blocks of a MiB and more (what callers' requests and their texts and
  // blobs decode to) are mapped apart and go back to the system when freed.
  // By default the allocator raises that threshold to the largest block
  // freed, up to 32 MiB, and then keeps such blocks in the arena of the
  // thread that freed them: with calls on many threads the process would
  // hold far more than the calls' memory budget (platform/rpc/memory_budget.h)
  // lets them hold at once.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);

  if (argc == 2 && std::strcmp(argv[1], "--upgrade-access-list") == 0) return UpgradeAccessList();
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      foreground = true;
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  if (!kCrashHandlerInstalled) std::cerr << "norvasrv: the crash handler could not be installed\n";
  if (foreground) {
    if (const int rc = Tarsk::BL::PrepareServiceProcess(true)) return rc;
  }
  Tarsk::BL::BLService::Instance().SetDirector(std::make_unique<Tarsk::BL::DirectorService>(
      [] { return static_cast<std::int32_t>(Tarsk::BL::BLService::Instance().GetState()); }));
  try {
    return Tarsk::BL::BLService::Instance().Run(foreground);
  } catch (const Quenta::Error& e) {
    NORVA_LOG_TEXT(Tarsk::BL::GetServiceLogger(), logging::levels::error,
                   "Application terminated because of unhandled exception: " << e.what());
    throw;
  }
}
