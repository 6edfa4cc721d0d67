// What one run of the updater is told: what to do (update, retranslate),
// which files to take (filters), from where (sources, proxy), where the files
// go (path variables, download and retranslation folders) and what it trusts
// (the update public key). The worker's update tasks fill it; the updater
// only reads it.
//
//   VRUPD::UpdaterConfiguration config(1193, 0, L"");
//   config.updateBases = true;
//   VRUPD::ComponentFilterParser::Parse(L"KDB;RT", config.updateFilter.components);
//   config.sourceList.addSource(VRUPD::kSourceCustom, L"https://mirror.example/norva/", false, L"diffs/");
//   config.pathVariables.push_back({L"%BaseFolder%", L"/var/lib/norva/Bases/Temp/1/"});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VRUPD {

// Case-insensitive wide text (compare with NoCaseEqual) and a path.
using NoCaseString = std::wstring;
using Path = std::wstring;
bool NoCaseEqual(std::wstring_view a, std::wstring_view b);

// Which files of an index a run takes. A list that is not in use lets every
// file pass; one in use lets a file pass when the file names no value of its
// kind or one of the list's.
struct Filter {
  struct OS {
    NoCaseString name;
    NoCaseString version;
  };

  std::vector<NoCaseString> components;
  bool componentsInUse = false;
  std::vector<NoCaseString> codes;
  bool codesInUse = false;
  std::vector<NoCaseString> instructionSets;  // "kernel:i386"
  bool instructionSetsInUse = false;
  std::vector<NoCaseString> osTexts;  // "Linux-x86_64"
  bool osTextsInUse = false;
  std::vector<OS> os;
  bool osInUse = false;
  std::vector<NoCaseString> applications;  // build numbers
  bool applicationsInUse = false;

  void clear() { *this = Filter{}; }
};

// Source kinds: the administration server, the default sources (the list of
// UpdaterConfiguration::defaultSources), one address or folder.
constexpr int kSourceAdminServer = 1;
constexpr int kSourceDefault = 2;
constexpr int kSourceCustom = 3;

struct Source {
  int kind = kSourceCustom;
  Path url;  // an http:// or https:// address, a file:// address or an absolute folder
  bool useProxy = false;
  Path diffsPath;
};

class SourceList {
 public:
  void addSource(int kind, const Path& url, bool useProxy, const Path& diffsPath) {
    sources_.push_back(Source{kind, url, useProxy, diffsPath});
  }
  void clear() { sources_.clear(); }
  const std::vector<Source>& sources() const { return sources_; }

 private:
  std::vector<Source> sources_;
};

class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = default;
  Credentials& operator=(const Credentials&) = default;
  ~Credentials();  // the password is cleared

  std::wstring userName;
  std::wstring password;
};

// Proxy authentication methods: Basic and NTLM with the user name and
// password of the settings, NTLM as the process itself (no credentials of
// its own: the proxy sees an anonymous NTLM user).
constexpr int kAuthNone = 0;
constexpr int kAuthBasic = 1;
constexpr int kAuthNtlm = 2;
constexpr int kAuthNtlmWithCredentials = 3;

struct ProxySettings {
  std::wstring address;  // empty: none given
  std::uint32_t port = 0;
  bool autoDetect = false;  // take the proxy of the process environment (http_proxy, https_proxy)
  bool bypassLocalAddresses = false;
  Credentials credentials;
  std::vector<int> authMethods;
};

class UpdaterConfiguration {
 public:
  UpdaterConfiguration(std::uint32_t applicationId, std::uint32_t flags, std::wstring productName)
      : applicationId(applicationId), flags(flags), productName(std::move(productName)) {}
  virtual ~UpdaterConfiguration() = default;

  const std::uint32_t applicationId;
  const std::uint32_t flags;
  const std::wstring productName;

  // The update block: files installed into the folders of their index entries.
  bool updateBases = false;
  bool updateModules = false;
  Filter updateFilter;
  // The retranslation block: files copied, with the signed index, into the
  // retranslation folder in the layout of a source.
  bool retranslateBases = false;
  bool retranslateModules = false;
  Filter retranslationFilter;

  SourceList sourceList;
  // The addresses or folders a source of kind 2 stands for (a setting of
  // the product; no address is built in).
  std::vector<Path> defaultSources;
  // Where the default sources are set, as a run names them when a source of
  // kind 2 stands for none (kNoValidSource with this text); nothing is named
  // when it is empty.
  std::wstring defaultSourcesSetting;
  ProxySettings proxy;
  bool ftpPassiveMode = true;
  // Seconds a connection may take to open, and a transfer may pause.
  std::uint32_t connectionTimeout = 10;
  std::wstring preferredCountry;

  std::wstring identityText;
  std::uint32_t identityNumber = 0;
  std::wstring identityText2;

  // "%Name%" -> folder; the folders a file of the index may be installed into.
  std::vector<std::pair<std::wstring, Path>> pathVariables;
  Path retranslationFolder;
  // Files are downloaded here (created when missing) before they are installed.
  Path downloadFolder;
  // The PEM public key (Ed25519, or RSA checked with PSS and SHA-256) that the
  // index of every source must be signed with.
  Path updatePublicKeyFile;

  // Limits on what a source may send.
  std::uint64_t maxIndexSize = 4u << 20;
  std::uint64_t maxFileSize = 1ull << 30;
  std::uint32_t maxRedirects = 5;
};

// Filter texts: items separated by ";" (blanks around an item and empty items
// are ignored). False, with `out` unchanged, for a text without any item or
// with an item of characters outside the kind's set.
struct ComponentFilterParser {
  // Identifiers: letters, digits, "_", "-", ".".
  static bool Parse(const std::wstring& text, std::vector<NoCaseString>& out);
};
struct InstrSetFilterParser {
  // "<mode>:<architecture>" pairs, for example "kernel:i386;user:x86_64".
  static bool Parse(const std::wstring& text, std::vector<NoCaseString>& out);
};
struct ApplicationFilterOldParser {
  // Build numbers: digits separated by ".", for example "8.0.0.512".
  static bool Parse(const std::wstring& text, std::vector<NoCaseString>& out);
};
struct OSFilterParser {
  // OS texts: letters, digits, "-", "_", ".", for example "Linux-x86_64".
  static bool Parse(const std::wstring& text, std::vector<NoCaseString>& out);
};

}  // namespace VRUPD
