// Application settings, policies, templates, user rights and the settings-protection key.
#include <exception>

#include "control_server_internal.h"
#include "tarsk/bl/data_crypt_manager.h"
#include "tarsk/settings/appsettingsholder.h"
#include "tarsk/settings/policyholder.h"

namespace Tarsk::BL::control_detail {

namespace {

// Answered when the settings manager gives no holder for a policy type, or reports that it had
// nothing to remove.
constexpr std::int16_t kPolicyNotFound = 502;
constexpr std::int16_t kSettingsSectionNotFound = 504;

// Which errors answer with their own code; every other error gives -1.
enum class Codes {
  // Under this choice an error that is a BasicError but not a ProductError is answered with -1.
  kProduct,  // the product's errors
  kBasic,    // every error of the product's family
};

// The low 16 bits of a system error's code; -1 when they are 0.
std::int16_t SystemStatus(const winapi::last_error& e) {
  // Only the low half survives: 1336 stays 1336, 0x80070005 becomes 5, and 0x10000 would become 0,
  // which reads as success, so -1 replaces it.
  const auto code = static_cast<std::int16_t>(static_cast<std::uint32_t>(e.code()) & 0xFFFFu);
  return code != 0 ? code : kFailed;
}

// Runs a procedure's work and maps what it raises. With a `text`, each error
// is logged at level 200 as "IRpcBLControl_<name>: <text><error>".
template <typename Work>
std::int16_t Mapped(const char* name, const std::string& text, Codes codes, Work&& work) {
  // An empty `text` silences the log but leaves the mapping as it is, so callers that pass {}
  // still answer with the error's code.
  auto log = [&](const std::string& error) {
    if (text.empty()) return;
    NORVA_LOG(GetServiceLogger(), logging::levels::error, std::string("IRpcBLControl_") + name, text << error);
  };
  // The first matching handler wins, so the order decides the answer: the types with a status of
  // their own come first, and std::exception, which flattens whatever is left to -1, comes last.
  try {
    return work();
  } catch (const Quenta::Serialization::DataTooLargeError& e) {
    log(Quenta::ErrorText(e));
    return kNoMemory;
  } catch (const ProductError& e) {
    log(Quenta::ErrorText(e));
    // `codes` is not consulted here: a product error answers with its own code under either
    // choice.
    return ProductStatus(e);
  } catch (const BasicError& e) {
    log(Quenta::ErrorText(e));
    return codes == Codes::kBasic ? ProductStatus(e) : kFailed;
  } catch (const winapi::last_error& e) {
    // The access manager's refusal of a descriptor text (1336).
    log(Quenta::ErrorText(e));
    // Also independent of `codes`, so a system error keeps its code even in the procedures that
    // pass kProduct.
    return SystemStatus(e);
  } catch (const rpc::Exception&) {
    // Rethrown before the std::exception handler can see it, and not logged; turning it into a
    // status would hide the fault from the run-time.
    throw;  // the caller receives the run-time's fault
  } catch (const std::exception& e) {
    log(Quenta::ErrorText(e));
    return kFailed;
  }
}

Tarsk::Rpc::TaskSettingsTemplateRecord TemplateToWire(const Settings::TaskSettingsTemplate& templ) {
  // The values are positional and must keep the record's order: task type, name, description,
  // settings.
  return {templ.type, templ.name, templ.description, RpcBlob(templ.settings.begin(), templ.settings.end())};
}

}  // namespace

// Registers the settings group on `impl`. The handlers capture a bare `this`, so the server must
// outlive them; the wrappers made in ServeControlInterface see to that. Most handlers nest the
// same way: Checked decides on the rights, Mapped turns errors into a status, and the innermost
// work fetches its manager anew for the call and answers -1 when there is none.
void ControlServer::ServeSettings(Impl& impl) {
  // ---- Application settings and policies: the caller stays impersonated
  // while the settings manager works, so that its events name the caller.
  impl.On<Control::GetAppSettings>([this](std::int32_t section, RpcBlob& out) -> std::int16_t {
        // Checked stands outside Mapped, so a refusal (5 or 9) is answered without a log line and
        // before any manager is fetched.
        return Checked(AllOf(AccessRights::kReadSettings).Registered().Impersonating(), [&]() -> std::int16_t {
          // For section 3 the line reads "IRpcBLControl_GetAppSettings: failed, section=3, error="
          // followed by the error's text.
          const std::string text = "failed, section=" + std::to_string(section) + ", error=";
          return Mapped("GetAppSettings", text, Codes::kProduct, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            const Settings::AppSettingsHolderPtr holder = settings->GetAppSettingsHolder(section);
            // A missing section is an answer of its own, 504, returned rather than raised, so it
            // is not logged as a failure.
            if (!holder) return kSettingsSectionNotFound;
            const auto container = tree::CreateContainer();
            holder->SaveFull(*container);
            // Deliver answers -1 for an empty serialization and leaves `out` untouched, so 0 is
            // never paired with an empty blob.
            return Deliver(tree::ToBinary(*container), out);
          });
        });
      })
      .On<Control::SetAppSettings>([this](std::int32_t section, const RpcBlob& blob) -> std::int16_t {
        // Tested ahead of the rights check, so an empty blob gets 6 whatever rights the caller
        // has.
        if (blob.empty()) return kMissingArgument;
        return Checked(AllOf(AccessRights::kWriteSettings).Registered().Impersonating(), [&]() -> std::int16_t {
          const std::string text = "failed, section=" + std::to_string(section) + ", error=";
          return Mapped("SetAppSettings", text, Codes::kProduct, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            // Decoded whole before anything is handed over.
            const Settings::AppSettingsHolderPtr holder = Settings::CreateAppSettingsHolder(section);
            // CallTree charges the tree to the running call's allowance; a blob that exceeds it
            // raises DataTooLargeError, which Mapped answers with 7, and SetAppSettings is not
            // reached.
            holder->LoadFull(*CallTree(blob));
            settings->SetAppSettings(*holder);
            return 0;
          });
        });
      })
      .On<Control::GetPolicy>([this](std::int32_t type, RpcBlob& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kReadSettings).Registered().Impersonating(), [&]() -> std::int16_t {
          // With kBasic the policy procedures pass on the code of every BasicError, where the
          // application settings procedures above would give -1 for those that are not product
          // errors.
          return Mapped("GetPolicy", "failed: ", Codes::kBasic, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            const Settings::PolicyHolderPtr holder = settings->GetPolicyHolder(type);
            if (!holder) return kPolicyNotFound;
            const auto container = tree::CreateContainer();
            holder->Save(*container);
            std::vector<std::uint8_t> bytes = tree::ToBinary(*container);
            if (bytes.empty()) return kFailed;
            try {
              out = std::move(bytes);
            } catch (const std::bad_alloc&) {
              return kNoMemory;
            }
            return 0;
          });
        });
      })
      .On<Control::SetPolicy>([this](std::int32_t type, const RpcBlob& blob) -> std::int16_t {
        if (blob.empty()) return kMissingArgument;
        return Checked(AllOf(AccessRights::kWriteSettings).Registered().Impersonating(), [&]() -> std::int16_t {
          return Mapped("SetPolicy", "failed: ", Codes::kBasic, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            // A policy that does not decode whole is not installed at all.
            const Settings::PolicyHolderPtr holder = Settings::CreatePolicyHolder(static_cast<std::uint32_t>(type));
            holder->Load(*CallTree(blob));
            settings->SetPolicy(*holder);
            return 0;
          });
        });
      })
      .On<Control::RemovePolicy>([this](std::int32_t type) -> std::int16_t {
        return Checked(AllOf(AccessRights::kWriteSettings).Registered().Impersonating(), [&]() -> std::int16_t {
          return Mapped("RemovePolicy", "error occured: ", Codes::kBasic, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            // False means there was no such policy and gives 502; other failures arrive as
            // exceptions and are mapped outside.
            return settings->RemovePolicy(type) ? 0 : kPolicyNotFound;
          });
        });
      });

  // ---- Task settings templates: the caller is not needed while they work.
  impl.On<Control::SetTaskSettingsTemplate>(
          [this](const Tarsk::Rpc::TaskSettingsTemplateRecord& record) -> std::int16_t {
            // Without Impersonating, Checked ends the impersonation once the rights are confirmed,
            // so the template storage is used under the service's own identity.
            return Checked(AllOf(AccessRights::kWriteSettings).Registered(), [&]() -> std::int16_t {
              return Mapped("SetTaskSettingsTemplate", {}, Codes::kBasic, [&]() -> std::int16_t {
                const auto settings = SettingsMgr();
                if (!settings) return kFailed;
                Settings::TaskSettingsTemplate templ;
                templ.type = record.taskType;
                templ.name = record.name;
                templ.description = record.description;
                templ.settings.assign(record.settings.begin(), record.settings.end());
                // No result is read here: a failed save reaches the caller only if it is raised,
                // and then Mapped picks the status.
                settings->GetTemplateStorage().SaveTemplate(templ);
                return 0;
              });
            });
          })
      .On<Control::GetTaskSettingsTemplate>([this](std::int32_t type, const std::wstring& name,
                                                   Tarsk::Rpc::TaskSettingsTemplateRecord& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kReadSettings).Registered(), [&]() -> std::int16_t {
          return Mapped("GetTaskSettingsTemplate", {}, Codes::kBasic, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            Settings::TaskSettingsTemplate templ;
            settings->GetTemplateStorage().LoadTemplate(type, name, templ);
            // Filled only after LoadTemplate has returned, so a load that raises leaves the
            // caller's record as it was.
            out = TemplateToWire(templ);
            return 0;
          });
        });
      })
      .On<Control::RemoveTaskSettingsTemplate>([this](std::int32_t type, const std::wstring& name) -> std::int16_t {
        return Checked(AllOf(AccessRights::kWriteSettings).Registered(), [&]() -> std::int16_t {
          return Mapped("RemoveTaskSettingsTemplate", {}, Codes::kBasic, [&]() -> std::int16_t {
            const auto settings = SettingsMgr();
            if (!settings) return kFailed;
            settings->GetTemplateStorage().RemoveTemplate(type, name);
            return 0;
          });
        });
      })
      .On<Control::GetTaskSettingsTemplates>(
          [this](std::int32_t type, std::vector<Tarsk::Rpc::TaskSettingsTemplateRecord>& out) -> std::int16_t {
            return Checked(AllOf(AccessRights::kReadSettings).Registered(), [&]() -> std::int16_t {
              return Mapped("GetTaskSettingsTemplates", {}, Codes::kBasic, [&]() -> std::int16_t {
                const auto settings = SettingsMgr();
                if (!settings) return kFailed;
                const auto templates = settings->GetTemplateStorage().EnumerateTemplates(type);
                std::vector<Tarsk::Rpc::TaskSettingsTemplateRecord> list;
                // Caught here because Mapped would answer both with -1. A count beyond what a
                // vector can hold raises length_error, as a negative one would once cast to size_t
                // (-1 becomes the largest size_t); both cases answer 7.
                try {
                  list.reserve(static_cast<std::size_t>(templates->Count()));
                } catch (const std::bad_alloc&) {
                  return kNoMemory;
                } catch (const std::length_error&) {
                  return kNoMemory;
                }
                // The enumerator is a cursor: Get reads the current template and MoveNext
                // advances, so the end must be tested before each Get, and an empty enumeration
                // yields an empty list with status 0.
                for (; !templates->IsEnd(); templates->MoveNext()) {
                  Settings::TaskSettingsTemplate templ;
                  templates->Get(templ);
                  list.push_back(TemplateToWire(templ));
                }
                // The list is handed over only when complete; an error midway leaves `out`
                // untouched.
                out = std::move(list);
                return 0;
              });
            });
          });

  // ---- User rights: the checks are made inline; the access manager works
  // as the service.
  impl.On<Control::GetUserRights>([this](RpcBlob& out, std::uint16_t& flags) -> std::int16_t {
        // Checked is not used because it would end the impersonation right after its single check,
        // and a second right has to be tested while the caller is still impersonated.
        Caller caller(m_);
        if (const std::int16_t s = caller.CheckAll(AccessRights::kReadControl)) return s;
        const std::shared_ptr<AccessManager> access = m_.access ? m_.access() : nullptr;
        // Holds 0x11 for a caller that also has kWriteDac and 0x01 for one that does not, since
        // the next line then clears the 0x10 bit. Lacking that right is no refusal; it only
        // changes the flags.
        std::uint16_t granted = 0x11;
        if (!access || !access->CheckAllRights(AccessRights::kWriteDac)) granted &= ~0x10;
        // Must follow the kWriteDac check, which would otherwise look at the service's rights
        // instead of the caller's.
        caller.Revert();
        return Mapped("GetUserRights", {}, Codes::kBasic, [&]() -> std::int16_t {
          std::vector<std::uint8_t> text;
          if (!access || !access->GetUserRights(text)) return kFailed;
          // Both outputs are set only once the text was read, so a failure leaves neither of them
          // half filled.
          out = std::move(text);
          flags = granted;
          return 0;
        });
      })
      .On<Control::SetUserRights>([this](const RpcBlob& text) -> std::int16_t {
        // Asks for kWriteDac, the same right that GetUserRights reports through its 0x10 bit, so a
        // client can learn beforehand whether this call would be refused.
        return Checked(AllOf(AccessRights::kWriteDac), [&]() -> std::int16_t {
          // An empty text changes nothing.
          return Mapped("SetUserRights", "failed: ", Codes::kBasic, [&]() -> std::int16_t {
            const std::shared_ptr<AccessManager> access = m_.access ? m_.access() : nullptr;
            if (!access) return kFailed;
            // A descriptor text the access manager refuses is raised as a system error, so the
            // caller receives 1336 itself rather than -1, and the refusal is logged.
            access->SetUserRights(text);
            return 0;
          });
        });
      });

  // ---- The settings-protection key pair: the public half to anyone with a
  // right, the private half only in its protected form.
  impl.On<Control::GetPublicCryptoKeyForSettings>([this](RpcBlob& out) -> std::int16_t {
        // One right out of kAnyRight is enough here, while the private half below demands
        // kWriteSettings.
        return Checked(AnyRight(), [&]() -> std::int16_t {
          return Mapped("GetPublicCryptoKeyForSettings", "failed due error: ", Codes::kProduct, [&]() -> std::int16_t {
            const std::shared_ptr<DataCryptManager> keys = m_.keys ? m_.keys() : nullptr;
            if (!keys) return kFailed;
            std::vector<std::uint8_t> key;
            // A nonzero status is returned, not raised, so it becomes the procedure's answer
            // without a log line and `out` stays as it was.
            if (const std::int32_t status = keys->GetPublicKey(key)) return static_cast<std::int16_t>(status);
            return Deliver(std::move(key), out);
          });
        });
      })
      .On<Control::GetPrivateCryptoKeyForSettingsProtected>([this](RpcBlob& out) -> std::int16_t {
        return Checked(AllOf(AccessRights::kWriteSettings), [&]() -> std::int16_t {
          return Mapped("GetPrivateCryptoKeyForSettingsProtected", "failed due error: ", Codes::kProduct,
                        [&]() -> std::int16_t {
                          const std::shared_ptr<DataCryptManager> keys = m_.keys ? m_.keys() : nullptr;
                          // No key manager and an empty key both end as -1, the latter through
                          // Deliver.
                          return keys ? Deliver(keys->GetProtectedPrivateKey(), out) : kFailed;
                        });
        });
      });
}

}  // namespace Tarsk::BL::control_detail
