// Settings export and import (84, 85).
#include "control_server_internal.h"
#include "settings_transfer.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/datastruct/import_export.h"

namespace Tarsk::BL::control_detail {

namespace {

// Export adds this right and import the next one, each only when the options ask for user
// permissions.
constexpr std::uint32_t kReadDescriptor = AccessRights::kReadControl;
constexpr std::uint32_t kWriteDescriptor = AccessRights::kWriteDac;

// The options of a caller that holds the rights every export or import
// needs: 0, 7 when their tree needs more than the call may hold, -1 when
// they do not read. The records live beside their serializers in Tarsk, out
// of reach of the generic forms' lookup.
std::int16_t ReadOptions(const char* where, const RpcBlob& blob, Settings::ImportExportOptions& options) {
  // A blob that does not read shows as an exception from either call below. It is turned into a
  // status here, so that Checked gets a plain code to hand back and the handler stops before its
  // second check.
  try {
    ::Tarsk::Load(*CallTree(blob), options);
    return 0;
  } catch (const std::exception& e) {
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + where,
              "failed, error=" << Quenta::ErrorText(e));
    // The reference is to the base class, so the cast looks at what was really thrown: a tree over
    // its limit gives kNoMemory, every other failure kFailed.
    return dynamic_cast<const Quenta::Serialization::DataTooLargeError*>(&e) ? kNoMemory : kFailed;
  }
}

// Saves the results into a fresh tree and flattens it to the bytes that go on the wire. Export
// does this after success only, import after a refusal as well.
RpcBlob WriteResults(const Settings::ImportExportResults& results) {
  const auto container = tree::CreateContainer();
  ::Tarsk::Save(*container, results);
  return tree::ToBinary(*container);
}

// Runs `work` with the managers an export or import uses, held for the call.
template <typename Work>
std::int16_t WithServices(const ControlManagers& m, const std::shared_ptr<SettingsManager>& settings, Work&& work) {
  // Only the settings manager is required. The other two may be missing, and `work` then sees a
  // null pointer for them.
  if (!settings) return kFailed;
  const std::shared_ptr<AccessManager> access = m.access ? m.access() : nullptr;
  const std::shared_ptr<DataCryptManager> keys = m.keys ? m.keys() : nullptr;
  // `services` holds a reference and raw pointers, no ownership: the shared pointers of this
  // function keep the managers alive until `work` returns. Nothing taken from `services` may be
  // kept past that.
  SettingsTransferServices services{*settings, access.get(), keys.get(), {}, {}};
  if (m.productIdentity) {
    // The callback fills three values, but only the name and the version are passed on; the date
    // is dropped when the block ends.
    std::int64_t basesDate = 0;
    m.productIdentity(services.productName, services.productVersion, basesDate);
  }
  return work(services);
}

}  // namespace

void ControlServer::ServeExportImport(Impl& impl) {
  impl.On<Control::ExportSettings>(
          [this](const RpcBlob& optionsBlob, RpcBlob& document, RpcBlob& resultsBlob) -> std::int16_t {
            CONTROL_LOG(logging::levels::notice, "ExportSettings: ", "enter");
            auto refused = [](std::int16_t) {
              CONTROL_LOG(logging::levels::error, "ExportSettings: ", "ImpersonateAndCheckPrivileges failed");
            };
            // The options are read only for a caller with the right every export
            // needs; what else they ask for is checked once they are read.
            Settings::ImportExportOptions options;
            // `options` is filled by reference inside the check, because its content decides the
            // rights of the second check. Any status but 0, be it a refusal or unreadable options,
            // ends the call here.
            if (const std::int16_t status = Checked(
                    AllOf(AccessRights::kReadSettings),
                    [&] { return ReadOptions("ExportSettings: ", optionsBlob, options); },
                    refused)) {
              return status;
            }
            // With UserPermissions set the mask is kReadSettings | kReadControl and the caller
            // must hold both; without it, it is the one right that was already asked for above.
            const std::uint32_t rights = AccessRights::kReadSettings | (options.UserPermissions ? kReadDescriptor : 0u);
            return Checked(
                AllOf(rights).Registered(),
                [&]() -> std::int16_t {
                  return Guarded("ExportSettings", "ExportSettings: failed, error=", true, [&]() -> std::int16_t {
                    // The managers are fetched inside the guarded work, so a refused caller never
                    // gets as far as touching them.
                    return WithServices(
                        m_, SettingsMgr(), [&](const SettingsTransferServices& services) -> std::int16_t {
                          std::vector<std::uint8_t> bytes;
                          Settings::ImportExportResults results;
                          // A refused export leaves before either blob is delivered, so the caller
                          // gets the status alone. Import differs: it sends its results with a
                          // refusal.
                          if (const std::uint16_t status = ExportSettings(services, options, bytes, results)) {
                            CONTROL_LOG(logging::levels::error, "ExportSettings: ", "ExportSettings() failed");
                            // The status is unsigned 16 bits and the wire's is signed, so the bits
                            // are kept and large values turn negative: 65535 arrives as -1.
                            return static_cast<std::int16_t>(status);
                          }
                          if (Deliver(std::move(bytes), document) != 0) {
                            CONTROL_LOG(logging::levels::error, "ExportSettings: ", "CopyBuffer failed");
                            return kNoMemory;
                          }
                          if (Deliver(WriteResults(results), resultsBlob) != 0) {
                            CONTROL_LOG(logging::levels::error, "ExportSettings: ", "CopyBuffer 2 failed");
                            return kNoMemory;
                          }
                          return 0;
                        });
                  });
                },
                refused);
          })
      .On<Control::ImportSettings>(
          [this](const RpcBlob& optionsBlob, const RpcBlob& document, RpcBlob& resultsBlob) -> std::int16_t {
            CONTROL_LOG(logging::levels::notice, "ImportSettings: ", "enter");
            auto refused = [](std::int16_t) {
              CONTROL_LOG(logging::levels::error, "ImportSettings: ", "ImpersonateAndCheckPrivileges failed");
            };
            // This test stands ahead of both checks, so an empty document answers kMissingArgument
            // whatever rights the caller has and whatever the options hold.
            if (document.empty()) {
              CONTROL_LOG(logging::levels::error, "ImportSettings: ", "invalid arguments");
              return kMissingArgument;
            }
            Settings::ImportExportOptions options;
            if (const std::int16_t status = Checked(
                    AllOf(AccessRights::kWriteSettings),
                    [&] { return ReadOptions("ImportSettings: ", optionsBlob, options); },
                    refused)) {
              return status;
            }
            // The mask grows with what the options ask for. UserPermissions together with two
            // entries in Tasks needs kWriteSettings | kWriteDac | kManageTasks; AllTasks needs
            // kManageTasks even if Tasks is empty.
            std::uint32_t rights = AccessRights::kWriteSettings;
            if (options.UserPermissions) rights |= kWriteDescriptor;
            if (options.AllTasks || !options.Tasks.empty()) rights |= AccessRights::kManageTasks;
            return Checked(
                AllOf(rights).Registered(),
                [&]() -> std::int16_t {
                  return Guarded("ImportSettings", "ImportSettings: failed, error=", true, [&]() -> std::int16_t {
                    return WithServices(
                        m_, SettingsMgr(), [&](const SettingsTransferServices& services) -> std::int16_t {
                          Settings::ImportExportResults results;
                          if (const std::uint16_t status = ImportSettings(services, options, document, results)) {
                            CONTROL_LOG(logging::levels::error, "ImportSettings: ", "ImportSettings() failed");
                            // The items' results go with a refusal: they tell the caller which
                            // item was refused and why.
                            static_cast<void>(Deliver(WriteResults(results), resultsBlob));
                            // The status of the delivery above is dropped on purpose: the caller
                            // must learn why the import was refused, not that its results could
                            // not be copied.
                            return static_cast<std::int16_t>(status);
                          }
                          // The import has already succeeded at this point. kNoMemory from here
                          // means that the results did not get out, not that the settings were
                          // left as they were.
                          if (Deliver(WriteResults(results), resultsBlob) != 0) {
                            CONTROL_LOG(logging::levels::error, "ImportSettings: ", "CopyBuffer failed");
                            return kNoMemory;
                          }
                          return 0;
                        });
                  });
                },
                refused);
          });
}

}  // namespace Tarsk::BL::control_detail
