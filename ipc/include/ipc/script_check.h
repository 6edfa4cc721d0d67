// The script-check interfaces: between the script-check dispatcher service
// (which receives every script a script host is about to run) and the
// checkers that judge them (the script-monitoring component in a worker).
//
//   ISCRegistaror 1.0         served by the dispatcher on "norva_scd"; a checker registers and leaves
//   ISCDispatcherControl 1.0  served by the dispatcher on "norva_scd"; forgets the verdicts it cached
//   ISCDispatcher 1.0         served by each checker on its own endpoint; the dispatcher asks it
//
// A checker serves ISCDispatcher on an endpoint of its own (ScriptCheckerEndpoint)
// and registers the endpoint's name with AdviseSink; the dispatcher calls that
// endpoint until UnAdviseSink with the cookie it handed out. The results of
// every procedure are HRESULTs (platform/types.h), as the COM forms of these
// interfaces answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/rpc/interface.h"
#include "platform/sealed_memory.h"
#include "platform/types.h"

namespace Tarsk::Rpc {

namespace rpc = platform::rpc;
using platform::Uuid;

inline constexpr wchar_t kScriptDispatcherEndpoint[] = L"norva_scd";
inline constexpr wchar_t kScriptCheckerEndpointPrefix[] = L"norva_scm:";

// The largest serial of a checker's endpoint: with the largest pid, the name
// "norva_scm:4194303:9999" still fits the run-time folder
// (platform::rpc::kLongestFolderEndpointName).
inline constexpr std::uint32_t kMaxScriptCheckerSerial = 9999;
// "norva_scm:" followed by the process id, ":" and `serial` (1 to
// kMaxScriptCheckerSerial), which no other live checker of the process holds.
std::wstring ScriptCheckerEndpoint(std::int32_t pid, std::uint32_t serial);

// A script too large for a request travels as a sealed memory file
// (platform/sealed_memory.h) holding its UTF-16 code units, little-endian,
// passed with the call (CheckScriptDescriptor); the request's `script` is
// then empty. The file's size is announced with it, and may not exceed this.
inline constexpr std::uint32_t kMaxScriptDescriptorBytes = 256u * 1024u * 1024u;
// The script a checker or the dispatcher was passed by descriptor, as it
// takes it: `descriptor` must be such a sealed file of `size` bytes, whole
// UTF-16 units, at most kMaxScriptDescriptorBytes; nullopt otherwise, with
// the reason in `why`.
std::optional<platform::io::SealedMemoryView> OpenScriptDescriptor(int descriptor, std::uint32_t size,
                                                                   std::string& why);
// A script's text as a checker hands it to the engine: its units in UTF-8,
// each unit that forms no character (an unpaired surrogate) as U+FFFD. That
// text is what a check builds, up to one and a half times the units' bytes
// (characters from U+0800 to U+FFFF), half of them for ASCII text.
std::uint64_t ScriptUtf8Bytes(std::span<const std::uint16_t> units);
// The text, handed to `put` in pieces of at most kScriptUtf8Piece bytes, so
// that nothing holds it whole; false as soon as `put` fails.
inline constexpr std::size_t kScriptUtf8Piece = 64u * 1024u;
bool ScriptToUtf8(std::span<const std::uint16_t> units, const std::function<bool(std::string_view)>& put);
// The whole text at once.
std::string ScriptToUtf8(std::span<const std::uint16_t> units);

// Scripts whose units take more bytes than this go by descriptor; smaller
// ones in the request, well below the run-time's request size cap.
inline constexpr std::uint32_t kScriptDescriptorThreshold = 8u * 1024u * 1024u;

// CheckScript's verdicts.
inline constexpr std::int32_t kScriptDeny = 1;
inline constexpr std::int32_t kScriptAllow = 2;
// What a checker answers (E_ABORT) for a script it could not check while it
// can check others: the dispatcher keeps the checker, remembers nothing and
// tells the script host that the script was not checked.
inline constexpr std::int32_t kScriptNotChecked = static_cast<std::int32_t>(0x80004004u);

// One script about to run. The script text is the script host's text as its
// UTF-16 code units, whatever they are (unpaired surrogates included).
struct ScriptRequestInfo {
  std::wstring processName;
  std::uint32_t processId = 0;
  std::wstring userName;
  std::wstring computerName;
  std::wstring languageName;  // the script language ("JScript")
  std::wstring url;
  std::vector<std::uint16_t> script;

  static constexpr auto kFields =
      std::make_tuple(&ScriptRequestInfo::processName, &ScriptRequestInfo::processId, &ScriptRequestInfo::userName,
                      &ScriptRequestInfo::computerName, &ScriptRequestInfo::languageName, &ScriptRequestInfo::url,
                      &ScriptRequestInfo::script);
};

// The class of the dispatcher object that serves the two dispatcher-side
// interfaces (its COM class identifier).
inline constexpr Uuid kSCDispatcherClassId{
    0x57BCABED, 0x5ABF, 0x43F9, {0x8C, 0x54, 0xDA, 0x47, 0x38, 0xCF, 0xB7, 0x10}};

struct ISCRegistaror {
  static constexpr Uuid kId{0xD56F4323, 0xDE0E, 0x4981, {0xBF, 0x48, 0x4E, 0x02, 0x14, 0xAE, 0xCC, 0x94}};
  static constexpr std::uint16_t kMajor = 1, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 2;

  // In: the endpoint that serves the checker's ISCDispatcher; out: the cookie
  // that names the registration.
  using AdviseSink = rpc::Procedure<ISCRegistaror, 0, std::int32_t, rpc::In<std::wstring>, rpc::Out<std::uint32_t>>;
  using UnAdviseSink = rpc::Procedure<ISCRegistaror, 1, std::int32_t, rpc::In<std::uint32_t>>;
};

struct ISCDispatcherControl {
  static constexpr Uuid kId{0x75B45E28, 0xE77E, 0x4AF0, {0xBC, 0xDB, 0x10, 0x16, 0x0F, 0xD3, 0x6B, 0x9A}};
  static constexpr std::uint16_t kMajor = 1, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 1;

  // Forgets every verdict the dispatcher remembered.
  using Reset = rpc::Procedure<ISCDispatcherControl, 0, std::int32_t>;
};

struct ISCDispatcher {
  static constexpr Uuid kId{0x601BC66F, 0x4460, 0x4F36, {0xB3, 0xB9, 0x67, 0x51, 0xAD, 0x44, 0x14, 0x65}};
  static constexpr std::uint16_t kMajor = 1, kMinor = 0;
  static constexpr std::uint32_t kProcedureCount = 3;

  // S_OK and -1 when ready; S_FALSE and 0 while paused; E_FAIL and 0 when it
  // cannot check.
  using IsReady = rpc::Procedure<ISCDispatcher, 0, std::int32_t, rpc::In<>, rpc::Out<std::int16_t>>;
  // S_OK with kScriptDeny or kScriptAllow.
  using CheckScript =
      rpc::Procedure<ISCDispatcher, 1, std::int32_t, rpc::In<ScriptRequestInfo>, rpc::Out<std::int32_t>>;
  // The same for a script passed as the call's descriptor of the given size
  // in bytes (see kMaxScriptDescriptorBytes); E_INVALIDARG when the call
  // carries no such file.
  using CheckScriptDescriptor =
      rpc::Procedure<ISCDispatcher, 2, std::int32_t, rpc::In<ScriptRequestInfo, std::uint32_t>, rpc::Out<std::int32_t>>;
};

}  // namespace Tarsk::Rpc
