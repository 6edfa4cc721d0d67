/*
 * Turns a task's settings and the service's host information into the configuration of one updater
 * run, and answers the updater's callbacks during that run. An overload of SetUpdaterConfiguration
 * first calls SetCommonConfiguration, which resets the filters, sources and proxy, and then adds
 * the components, filters and path variables of its own kind of update. Retranslation mode 4
 * leaves the component list open until Complete() reads it from the installed "retr.dat".
 * DownloadCallbacks holds no decisions of its own: it passes the index date and the file lists to
 * the configuration's logic object, which may be null. Settings that cannot be used end in a
 * SettingsError, a failing "retr.dat" in a WorkingProcessError.
 */
#include "wp/downloadconfig.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/crypto.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tool/error.h"
#include "tool/system/data_folder.h"
#include "tool/system/winreg.h"
#include "wp/errors.h"
#include "wp/logger.h"

namespace Tarsk::WP {

namespace {

constexpr char kSource[] = "wp\\downloadconfig";

const wchar_t kBasesComponents[] = L"RT;Updater;KDB;EMU";
const wchar_t kModulesComponents[] = L"RT;Updater;NORVA8HALDE";
// The union of the two lists above, for retranslating bases and modules together; a component
// added to one of them has to be added here too.
const wchar_t kAllComponents[] = L"RT;Updater;KDB;EMU;NORVA8HALDE;";
const wchar_t kInstructionSets[] = L"kernel:i386;user:i386";

// Being [[noreturn]], it can end a switch's default case without a break. __LINE__ is taken here,
// so every caller reports the same line and only the text tells the cases apart.
[[noreturn]] void Unknown(const char* text) {
  throw SettingsError(SettingsErrorCode::kUnknownValue, kSource, __LINE__, text);
}

// The parser is passed as a function pointer, so the component, instruction set, OS and
// application filters share one failure path. The inUse flag is set only after a successful parse;
// a failure throws and leaves the flag as it was.
void Parse(bool (*parse)(const std::wstring&, std::vector<VRUPD::NoCaseString>&), const std::wstring& text,
           std::vector<VRUPD::NoCaseString>& out, bool& inUse, const char* failure) {
  if (!parse(text, out)) throw SettingsError(SettingsErrorCode::kOther, kSource, __LINE__, failure);
  inUse = true;
}

// Lets callers append names directly: "/a" becomes "/a/", "/a/" stays as it is, and an empty
// folder becomes the root "/".
std::wstring WithSlash(std::wstring folder) {
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

// A missing key gives an empty list, and so does a failed read, after a log entry: an unreadable
// registry does not stop the configuration. Empty strings are dropped, so what is returned holds
// real entries only.
std::vector<std::wstring> DefaultSources() {
  try {
    if (!winreg::key_exists(winreg::HKEY_LOCAL_MACHINE, kUpdateSourcesKey)) return {};
    const winreg::key k = winreg::open_key(winreg::HKEY_LOCAL_MACHINE, kUpdateSourcesKey, winreg::KEY_READ);
    bool found = false;
    std::vector<std::wstring> sources = k.query_multi_string(kUpdateSourcesValue, found);
    std::erase_if(sources, [](const std::wstring& s) { return s.empty(); });
    return sources;
  } catch (const std::exception& e) {
    NORVA_LOG(GetLogger_wp(), 300, "DownloadConfig::DefaultSources()",
              "cannot read the default sources: " << Quenta::ErrorText(e));
    return {};
  }
}

}  // namespace

std::wstring DefaultSourcesSetting() {
  const std::string file = platform::registry::Registry().file().string();
  // The value and its key are told by the reason's text: a name is shown
  // with its backslashes escaped.
  return L"the default update sources in " + platform::text::FromUtf8(file);
}

namespace {

// The environment of the installed update set for "retr.dat".
class RetrEnvironment final : public VRUPD::PathEnvironment {
 public:
  // Keeps a reference to the folders, so it must not outlive them; Complete() uses it as a local
  // over its own folders_.
  explicit RetrEnvironment(const UpdateFolders& folders) : folders_(folders) {}
  bool expand(const std::wstring& name, VRUPD::Path& out) override {
    if (name == L"DataFolder" || name == L"Data") {
      out = folders_.updater;
    } else if (name == L"BaseFolder") {
      out = folders_.currentBases;
    } else if (name == L"Localization") {
      out = L"en";
    } else {
      // For an unknown name `out` is left untouched and false tells the caller that nothing was
      // expanded.
      return false;
    }
    return true;
  }

 private:
  const UpdateFolders& folders_;
};

}  // namespace

UpdateFolders UpdateFolders::FromDataFolder() {
  const std::wstring data = WithSlash(GetDataFolder());
  // The values are positional and must follow the order of the struct's fields. Each ends with a
  // slash, which the constructor relies on when it appends the folder name to the cache path.
  return UpdateFolders{data + L"Update/", data + L"Update/Cache/", data + L"Zelk/", data + L"Bases/Current/"};
}

DownloadConfig::DownloadConfig(const std::wstring& folderName, DownloadLogic* logic, DownloadProgress* progress,
                               UpdateObserver* observer, Decryptor decrypt)
    : UpdaterConfiguration(1193, 0, L""),
      folders_(UpdateFolders::FromDataFolder()),
      logic_(logic),
      progress_(progress),
      observer_(observer),
      decrypt_(std::move(decrypt)) {
  downloadFolder = folders_.cache + folderName;
  updatePublicKeyFile = platform::text::FromUtf8(platform::registry::UpdateKeyFile().string());
}

// Replaces the value when the name is already present, so configuring the same object again does
// not pile up duplicates. Names are compared exactly, percent signs and case included.
void DownloadConfig::SetPathVariable(const std::wstring& name, const std::wstring& folder) {
  for (auto& [variable, value] : pathVariables) {
    if (variable == name) {
      value = folder;
      return;
    }
  }
  pathVariables.emplace_back(name, folder);
}

// Must run before the kind-specific part of a configuration: it clears the update and
// retranslation flags and both filters, so anything set earlier would be lost. An unknown value
// throws midway, with the fields before it already changed.
void DownloadConfig::SetCommonConfiguration(const Settings::UpdateCommonSettings& settings,
                                            const BL::UpdateHostInfo& context) {
  const Settings::UpdateSourceOptions& sources = settings.SourceOptions.Effective();
  const Settings::UpdateConnectionOptions& connection = settings.ConnectionOptions.Effective();
  complete_ = true;
  updateBases = updateModules = false;
  updateFilter.clear();
  retranslateBases = retranslateModules = false;
  retranslationFilter.clear();

  identityText = context.ProductVersion;
  identityNumber = TextCrc32(context.InstallId);
  identityText2 = context.IdentityText2;

  sourceList.clear();
  switch (sources.SourceType) {
    case 1:
      sourceList.addSource(VRUPD::kSourceAdminServer, L"", false, L"diffs/");
      break;
    case 2:
      sourceList.addSource(VRUPD::kSourceDefault, L"", connection.UseProxyForVRServers, L"diffs/");
      break;
    case 3:
      // Null and disabled entries are skipped. If none remain and the fallback below is off, the
      // source list stays empty.
      for (const auto& custom : sources.CustomSources) {
        if (custom && custom->Enabled) {
          sourceList.addSource(VRUPD::kSourceCustom, custom->Url, connection.UseProxyForCustomSources, L"diffs/");
        }
      }
      break;
    default:
      Unknown("unknown source type specified");
  }
  // The default source is appended last, as a fallback behind the chosen ones; type 2 already has
  // it and must not get it twice. With type 3, one enabled custom source and the fallback on, the
  // list is custom, then default.
  if (sources.SourceType != 2 && sources.UseVRServersWhenUnavailable) {
    sourceList.addSource(VRUPD::kSourceDefault, L"", connection.UseProxyForVRServers, L"diffs/");
  }
  defaultSources = DefaultSources();
  defaultSourcesSetting = DefaultSourcesSetting();

  // Starts from a blank value so that no address or credentials of an earlier configuration remain
  // when the proxy is now off.
  proxy = VRUPD::ProxySettings{};
  // One proxy description serves both kinds of source; the flag given to addSource tells for each
  // source whether it uses the proxy.
  if (connection.UseProxyForVRServers || connection.UseProxyForCustomSources) {
    switch (connection.ProxyUsage) {
      case 0:
        break;
      case 1:
        proxy.autoDetect = true;
        break;
      case 2:
        proxy.address = connection.ProxyServer;
        proxy.port = connection.ProxyPort;
        break;
      default:
        Unknown("unknown proxy usage specified");
    }
    if (connection.ProxyAuthType == 2 || connection.ProxyAuthType == 3) {
      proxy.credentials.userName = connection.ProxyAuthUser;
      if (!connection.ProxyAuthPassword.empty()) {
        std::vector<std::uint8_t> bytes(connection.ProxyAuthPassword.begin(), connection.ProxyAuthPassword.end());
        // Decrypts in place, so `bytes` holds the plain password from here on. Without a
        // decryptor, or when it fails, the run goes on with the user name and no password.
        const bool plain = decrypt_ && decrypt_(bytes);
        if (plain) {
          // The plain bytes are UTF-16 with the low byte first: 0x41 0x00 becomes the unit 0x0041,
          // "A". An odd last byte is dropped by the division.
          std::u16string units(bytes.size() / 2, u'\0');
          for (std::size_t i = 0; i < units.size(); ++i) {
            units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
          }
          proxy.credentials.password = platform::text::FromUtf16(units);
          platform::crypto::Cleanse(units.data(), units.size() * sizeof(char16_t));
        } else {
          NORVA_LOG(GetLogger_wp(), 300, "DownloadConfig::SetCommonConfiguration()",
                    "the proxy password cannot be decrypted; none is used");
        }
        // Reached on both outcomes, so the working copy is wiped whether or not decryption
        // succeeded; the unit buffer is wiped separately above.
        platform::crypto::Cleanse(bytes);
      }
    }
    // 0 none, 1 NTLM as the worker itself, 2 Basic and 3 NTLM with the user
    // name and password.
    static const int kMethods[] = {VRUPD::kAuthNone, VRUPD::kAuthNtlm, VRUPD::kAuthBasic,
                                   VRUPD::kAuthNtlmWithCredentials};
    // This check must stay ahead of the lookup, as the type is used directly as an index into the
    // four entries of kMethods.
    if (connection.ProxyAuthType < 0 || connection.ProxyAuthType > 3) Unknown("unknown proxy authentication specified");
    proxy.authMethods.push_back(kMethods[connection.ProxyAuthType]);
    proxy.bypassLocalAddresses = connection.ProxyBypassLocalAddresses;
  }

  // Only the settings' word "default" is translated into the updater's marker; any other value
  // passes through unchanged.
  preferredCountry = connection.PreferredCountry == L"default" ? L"<default>" : connection.PreferredCountry;
  ftpPassiveMode = connection.UseFtpPassiveMode;
  connectionTimeout = connection.FtpConnectionTimeout;
}

void DownloadConfig::SetUpdaterConfiguration(const Settings::UpdateBasesSettings& settings,
                                             const BL::DownloadBasesHostInfo& context) {
  SetCommonConfiguration(settings.CommonSettings, context.Common);
  updateBases = true;
  Parse(VRUPD::ComponentFilterParser::Parse, kBasesComponents, updateFilter.components, updateFilter.componentsInUse,
        "failed to parse component list");
  Parse(VRUPD::InstrSetFilterParser::Parse, kInstructionSets, updateFilter.instructionSets,
        updateFilter.instructionSetsInUse, "failed to parse instruction set");
  const std::wstring os = GetUpdaterOsString();
  NORVA_LOG(GetLogger_wp(), 500, "DownloadConfig::" << "SetUpdaterConfiguration():", "os2 filter: " << os);
  Parse(VRUPD::OSFilterParser::Parse, os, updateFilter.osTexts, updateFilter.osTextsInUse, "failed to parse os info");
  // The bases are downloaded into the folder the service prepared for the
  // run, never over the bases in use.
  auto canonical = [](const std::wstring& folder) {
    // Brings both folders to one form before they are compared: links in the existing part are
    // resolved, dots removed, and a trailing slash, which leaves the path without a file name, is
    // cut. "/d/Bases/Current/" and "/d/Bases/./Current" thus come out equal.
    std::error_code ec;
    const auto path = std::filesystem::weakly_canonical(platform::text::ToUtf8(folder), ec).lexically_normal();
    return path.has_filename() ? path : path.parent_path();
  };
  const auto target = canonical(context.TargetText);
  const auto current = canonical(folders_.currentBases);
  // The target must be an absolute path; the emptiness test comes first so that reading its first
  // character is valid. The path variables are set only once this check has passed.
  if (context.TargetText.empty() || context.TargetText[0] != L'/' || target == current) {
    throw SettingsError(SettingsErrorCode::kInvalidData, kSource, __LINE__,
                        "the bases folder of an update must be a folder of its own");
  }
  SetPathVariable(L"%BaseFolder%", context.TargetText);
  SetPathVariable(L"%ZELK%", folders_.signatureKeys);
}

void DownloadConfig::SetUpdaterConfiguration(const Settings::UpdateComponentsSettings& settings,
                                             const BL::DownloadComponentsHostInfo& context) {
  SetCommonConfiguration(settings.CommonSettings, context.Common);
  const std::int32_t action = settings.Action.Effective();
  // The action is only validated here; 1 and 2 produce the same configuration, and the difference
  // between them is left to the task.
  if (action != 1 && action != 2) Unknown("unknown update action type specified");
  updateModules = true;
  Parse(VRUPD::ComponentFilterParser::Parse, kModulesComponents, updateFilter.components,
        updateFilter.componentsInUse, "failed to parse component list");
  Parse(VRUPD::ApplicationFilterOldParser::Parse, context.Common.ProductVersion, updateFilter.applications,
        updateFilter.applicationsInUse, "failed to parse build number");
  if (context.Platform != 1 && context.Platform != 2) Unknown("unknown platform type specified");
  // Pairs the platform name from the service with the version of the running kernel: platform 2 on
  // release 5.15.0 gives "Win64" and "5.15".
  updateFilter.os.push_back({context.Platform == 1 ? L"Win32" : L"Win64", GetOsVersionString()});
  updateFilter.osInUse = true;
  SetPathVariable(L"%BaseFolder%", context.TargetText);
  SetPathVariable(L"%PatchesFolder%", context.TargetText);
  SetPathVariable(L"%ZELK%", folders_.signatureKeys);
  // Language 0 means no language filter. Otherwise the number is written as at least four hex
  // digits, so 1033 becomes "0x0409"; 16 characters are enough even for eight digits.
  if (context.InstallLanguage != 0) {
    wchar_t code[16];
    std::swprintf(code, 16, L"0x%04x", context.InstallLanguage);
    updateFilter.codes.push_back(code);
    updateFilter.codesInUse = true;
  }
}

// Fills retranslationFilter, not updateFilter, and leaves updateBases and updateModules false as
// the common part set them.
void DownloadConfig::SetUpdaterConfiguration(const Settings::RetranslateUpdatesSettings& settings,
                                             const BL::RetranslateHostInfo& context) {
  SetCommonConfiguration(settings.CommonSettings, context.Common);
  retranslationFolder = settings.RetranslationFolder.Effective();
  auto components = [&](const wchar_t* list) {
    Parse(VRUPD::ComponentFilterParser::Parse, list, retranslationFilter.components,
          retranslationFilter.componentsInUse, "failed to parse component list");
  };
  auto instructionSets = [&] {
    Parse(VRUPD::InstrSetFilterParser::Parse, kInstructionSets, retranslationFilter.instructionSets,
          retranslationFilter.instructionSetsInUse, "failed to parse instruction set");
  };
  switch (settings.RetranslationMode.Effective()) {
    case 1:
      retranslateBases = true;
      components(kBasesComponents);
      instructionSets();
      break;
    case 2:
      retranslateModules = true;
      components(kModulesComponents);
      break;
    case 3:
      retranslateBases = retranslateModules = true;
      components(kAllComponents);
      instructionSets();
      break;
    // No component list is known yet, so the configuration is marked incomplete; Complete()
    // supplies the list and sets the mark back.
    case 4:
      retranslateBases = retranslateModules = true;
      complete_ = false;
      break;
    default:
      Unknown("unknown retranslation mode specified");
  }
}

// Takes the components to retranslate from "retr.dat" of the installed update set. complete_
// becomes true only at the very end, so any exception leaves the configuration incomplete.
void DownloadConfig::Complete() {
  RetrEnvironment environment(folders_);
  VRUPD::Path path;
  if (!VRUPD::FindLocalFile(environment, L"RT", L"retr.dat", path)) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__, "retr.dat not found");
  }
  NORVA_LOG(GetLogger_wp(), 500, "DownloadConfig::" << "Complete():", "retr found: " << platform::text::ToUtf8(path));
  std::string content;
  {
    std::FILE* f = std::fopen(platform::text::ToUtf8(path).c_str(), "rbe");
    // Read in blocks of 4096 bytes, keeping at most 1 MiB, which is 256 full blocks.
    char buf[4096];
    std::size_t n = 0;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0 && content.size() < (1u << 20)) content.append(buf, n);
    // The stream's error state has to be read before fclose. An empty file counts as a failure
    // too, since it names no components.
    const bool failed = !f || std::ferror(f);
    if (f) std::fclose(f);
    if (failed || content.empty()) {
      throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                                "failed to read retr.dat");
    }
  }
  NORVA_LOG(GetLogger_wp(), 500, "DownloadConfig::" << "Complete():", "retr content: " << content);
  std::wstring list = platform::text::FromUtf8(content);
  while (!list.empty() && (list.back() == L'\n' || list.back() == L'\r')) list.pop_back();
  // The leading semicolon separates the addition from the file's last entry, which is why the line
  // ends were stripped first: "A;B" and a newline become "A;B;RETR;".
  list += L";RETR;";
  if (!VRUPD::ComponentFilterParser::Parse(list, retranslationFilter.components)) {
    throw WorkingProcessError(WorkingProcessErrorCode::kEnvironmentFailed, kSource, __LINE__,
                              "failed to parse component list");
  }
  retranslationFilter.componentsInUse = true;
  complete_ = true;
}

// Needs %BaseFolder% to have been set, which the bases and modules overloads do and the
// retranslation one does not; expandEnvironmentString does not know that name.
std::wstring DownloadConfig::ExpandBasesFolder() {
  DownloadCallbacks callbacks(*this);
  return VRUPD::StringParser::canonizePath(0, L"%BaseFolder%", callbacks);
}

VRUPD::FileInfo DownloadCallbacks::primaryIndex() {
  return VRUPD::FileInfo{L"upindex.xml", L"index", 2, true, productFolder(true)};
}

void DownloadCallbacks::processIndexDate(std::int64_t date) {
  if (config_.logic()) config_.logic()->OnIndexDate(date);
}

int DownloadCallbacks::processFilesToDownload(VRUPD::FileList& files) {
  // Without a logic object, or when it declines the list, the updater is told that everything is
  // up to date. The list is passed by reference, so the logic can also change it before the
  // download.
  return config_.logic() && config_.logic()->PreprocessFilesToDownload(files) ? VRUPD::kSuccess : VRUPD::kUpToDate;
}

// The result is fixed at true: the logic can look at and change the list, but cannot fail the run
// from here.
bool DownloadCallbacks::processDownloadedFiles(VRUPD::FileList& files) {
  if (config_.logic()) config_.logic()->AnalyzeDownloadedFiles(files);
  return true;
}

// Unlike RetrEnvironment it does not resolve "BaseFolder", so the bases in use are not offered to
// the updater under that name.
bool DownloadCallbacks::expandEnvironmentString(const std::wstring& name, VRUPD::Path& out) {
  if (name == L"DataFolder" || name == L"Data") {
    out = config_.folders().updater;
  } else if (name == L"Localization") {
    out = L"en";
  } else {
    return false;
  }
  return true;
}

std::wstring GetUpdaterOsString() {
  struct utsname u {};
  if (::uname(&u) != 0) throw std::runtime_error("Failed to get OS information");
  // The machine name comes from the running kernel, for example "Linux-x86_64".
  return L"Linux-" + platform::text::FromUtf8(u.machine);
}

std::wstring GetOsVersionString() {
  struct utsname u {};
  unsigned major = 0, minor = 0;
  // Both numbers must be read from the start of the release; what follows is ignored, so
  // "5.15.0-91-generic" gives "5.15".
  if (::uname(&u) != 0 || std::sscanf(u.release, "%u.%u", &major, &minor) != 2) {
    throw Win32Error(static_cast<std::uint32_t>(errno), kSource, __LINE__);
  }
  return std::to_wstring(major) + L"." + std::to_wstring(minor);
}

// A bitwise CRC over the UTF-8 bytes with the reflected polynomial, starting from 0 instead of the
// usual all ones and inverted at the end. Its values therefore differ from those of common CRC-32
// routines, which cannot replace it without changing identityNumber. Empty text gives 0xFFFFFFFF.
std::uint32_t TextCrc32(const std::wstring& text) {
  const std::string bytes = platform::text::ToUtf8(text);
  std::uint32_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= b;
    // The inner subtraction makes a mask from the lowest bit: 1 gives all ones and applies the
    // polynomial, 0 gives zero and leaves only the shift.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace Tarsk::WP
