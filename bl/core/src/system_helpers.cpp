/*
 * Answers questions about the machine and logs accounts on. LogonAccount first turns the account
 * into the name PAM checks and the UTF-16LE password into UTF-8 in a SecretBytes buffer, and asks
 * for the logon only when both conversions succeed. The process counts rest on ProcessorCount(),
 * which asks the system anew at each call.
 */
#include "tarsk/bl/system_helpers.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "platform/crypto.h"
#include "platform/security/logon.h"
#include "platform/text.h"
#include "quenta/util/errors.h"
#include "quenta/util/path.h"
#include "tool/system/component_logger.h"

NORVA_DEFINE_COMPONENT_LOGGER(bl)

namespace Tarsk {

namespace {

// UTF-16LE units to UTF-8, straight into a buffer that is cleared after use.
// False for an odd size, a lone surrogate or a zero unit inside the text.
bool PasswordToUtf8(const std::vector<std::uint8_t>& utf16, platform::security::SecretBytes& out) {
  if (utf16.size() % 2) return false;
  std::size_t units = utf16.size() / 2;
  auto unit = [&](std::size_t i) { return static_cast<std::uint32_t>(utf16[2 * i] | (utf16[2 * i + 1] << 8)); };
  while (units > 0 && unit(units - 1) == 0) --units;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t c = unit(i);
    // A zero inside the text would end the password early for code that reads it as a C string.
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return false;
      // Joins a surrogate pair and moves i past its second half. In hex, D83D DE00 gives 10000 +
      // (3D << 10) + 200 = 1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(++i) - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    std::uint8_t bytes[4];
    std::size_t n = 0;
    if (c < 0x80) {
      bytes[n++] = static_cast<std::uint8_t>(c);
    } else if (c < 0x800) {
      bytes[n++] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // For example, 20AC in hex becomes the bytes E2 82 AC.
      bytes[n++] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    } else {
      bytes[n++] = static_cast<std::uint8_t>(0xF0 | (c >> 18));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 12) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
      bytes[n++] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    }
    out.Append(bytes, n);
    platform::crypto::Cleanse(bytes, sizeof bytes);
  }
  return true;
}

// The name PAM checks for an account as the service names it.
std::wstring PamUser(const std::wstring& account) {
  const std::size_t slash = account.find(L'\\');
  if (slash != std::wstring::npos) {
    const std::wstring domain = account.substr(0, slash);
    const std::wstring user = account.substr(slash + 1);
    return domain.empty() || domain == L"." ? user : account;
  }
  return account;
}

std::uint32_t ProcessorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell. Counting 1 processor then leads to the smaller process
  // counts, 2 and 1.
  return n > 0 ? static_cast<std::uint32_t>(n) : 1;
}

}  // namespace

bool GetModuleFolder(void* module, std::wstring& folder) {
  try {
    // The assignment happens only once the call has returned, so an exception leaves the caller's
    // folder as it was.
    folder = winapi::get_module_folder(module);
    return true;
  } catch (const error::win32exception&) {
    return false;
  }
}

SystemInfo::SystemInfo() {
  // The processor count and page size are set before uname is asked, so they are filled in even
  // when it fails and valid stays false.
  processors = ProcessorCount();
  const long page = ::sysconf(_SC_PAGESIZE);
  pageSize = page > 0 ? static_cast<std::uint32_t>(page) : 0;
  utsname names{};
  if (::uname(&names) != 0) return;
  systemName = platform::text::FromUtf8(names.sysname);
  release = platform::text::FromUtf8(names.release);
  version = platform::text::FromUtf8(names.version);
  machine = platform::text::FromUtf8(names.machine);
  hostName = platform::text::FromUtf8(names.nodename);
  valid = true;
}

bool LogonAccount(platform::security::Token& token, const std::wstring& account,
                  const std::vector<std::uint8_t>& password, platform::Status* error) {
  // This result stands when the name is empty or does not convert, or the password is not valid
  // UTF-16: those cases never reach LogonUser.
  platform::Status status = platform::status::kLogonFailure;
  platform::security::SecretBytes secret;
  std::string user;
  try {
    user = platform::text::ToUtf8(PamUser(account));
  } catch (const platform::text::ConversionError&) {
    user.clear();
  }
  if (!user.empty() && PasswordToUtf8(password, secret)) {
    platform::security::Token logged;
    status = platform::security::LogonUser(user, secret, logged);
    // The caller's token is replaced only on success. A failed logon leaves it untouched.
    if (status == platform::status::kSuccess) token = std::move(logged);
  }
  if (error) *error = status;
  return status == platform::status::kSuccess;
}

namespace BL {

logging::logger& GetServiceLogger() { return GetLogger_bl(); }

std::uint32_t GetAutoScalabilityProcessCount() { return ProcessorCount() >= 4 ? 4 : 2; }

std::uint32_t GetAutoScalabilityRtpProcessCount() { return ProcessorCount() >= 2 ? 2 : 1; }

}  // namespace BL

}  // namespace Tarsk
