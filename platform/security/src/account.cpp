/*
 * Looks up accounts in the system's user database, reads the ids the calling thread holds, and
 * moves the whole process to another account. LookupAccount fills the Credentials that TakeAccount
 * applies; RunsAs then confirms the change by comparing them with what GetProcessIds reads back
 * from the kernel. The name lookups build on each other, from the plain user name to the form with
 * the host in front. Both database lookups go through PasswordEntry, whose caller owns the buffer
 * behind the returned texts.
 */
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/identity.h"
#include "platform/security.h"
#include "platform/text.h"

namespace platform::security {

namespace {

// Group lists are compared as sets, since order and repeats carry no meaning: {1000, 27, 27} and
// {27, 1000} both become {27, 1000}.
std::vector<std::uint32_t> Sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The password entry of a user by name or uid (getpwnam_r, getpwuid_r),
// growing the buffer its texts need; `found` null when there is none.
template <typename Lookup>
int PasswordEntry(Lookup lookup, passwd& pw, std::vector<char>& buf, passwd*& found) {
  buf.resize(16384);
  int rc = 0;
  // ERANGE means the buffer was too small, so it doubles from 16 KiB up to 1 MiB; at that size
  // ERANGE goes back to the caller. The pointers in `pw` lead into `buf`, which must outlive their
  // use.
  while ((rc = lookup(&pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return rc;
}

}  // namespace

Status GetProcessIds(ProcessIds& out) {
  uid_t r = 0, e = 0, s = 0;
  gid_t rg = 0, eg = 0, sg = 0;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return StatusFromErrno(errno);
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  // With no groups the second call is skipped, because a size of 0 would again only ask for the
  // count.
  const int got = groups.empty() ? 0 : ::getgroups(static_cast<int>(groups.size()), groups.data());
  if (got < 0) return StatusFromErrno(errno);
  out.ruid = r;
  out.euid = e;
  out.suid = s;
  out.rgid = rg;
  out.egid = eg;
  out.sgid = sg;
  out.groups.assign(groups.begin(), groups.begin() + got);
  return status::kSuccess;
}

Status LookupAccount(std::wstring_view name, Credentials& out) {
  std::string user;
  try {
    user = text::ToUtf8(name);
  } catch (const text::ConversionError&) {
    return status::kNoSuchUser;
  }
  // An embedded NUL would end the name early at c_str(), so "root", NUL, "x" would find root.
  if (user.empty() || user.find('\0') != std::string::npos) return status::kNoSuchUser;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  const int rc = PasswordEntry(
      [&](passwd* p, char* b, std::size_t n, passwd** f) { return ::getpwnam_r(user.c_str(), p, b, n, f); }, pw, buf,
      found);
  if (rc != 0) return StatusFromErrno(rc);
  if (!found) return status::kNoSuchUser;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, `count` comes back as the number needed: for 40 groups the first
  // pass fails at 32, the array grows to 40 and the second pass fits.
  while (::getgrouplist(user.c_str(), pw.pw_gid, groups.data(), &count) < 0) {
    // Without a larger count, growing would change nothing and the loop would not end.
    if (count <= static_cast<int>(groups.size())) return status::kGenFailure;
    groups.resize(static_cast<std::size_t>(count));
  }
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.groups.assign(groups.begin(), groups.begin() + count);
  return status::kSuccess;
}

Status LookupQualifiedAccountName(std::uint32_t uid, std::wstring& name) {
  std::wstring user;
  const Status found = LookupAccountName(uid, user);
  if (found != status::kSuccess) return found;
  name = ShortHostName() + L"\\" + user;
  return status::kSuccess;
}

Status LookupAccountName(std::uint32_t uid, std::wstring& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf;
  const int rc = PasswordEntry(
      [uid](passwd* p, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, p, b, n, f); }, pw, buf, found);
  if (rc != 0) return StatusFromErrno(rc);
  if (!found) return status::kNoSuchUser;
  try {
    name = text::FromUtf8(pw.pw_name);
  } catch (const text::ConversionError&) {
    return status::kNoSuchUser;
  }
  return status::kSuccess;
}

std::wstring ShortHostName() {
  char name[256] = {};
  // The last byte stays zero, so a name that fills the buffer is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0) return std::wstring();
  std::string host(name);
  if (const auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  try {
    return text::FromUtf8(host);
  } catch (const text::ConversionError&) {
    return std::wstring();
  }
}

std::wstring QualifiedAccountName(std::uint32_t uid) {
  std::wstring name;
  return LookupQualifiedAccountName(uid, name) == status::kSuccess ? name : std::wstring();
}

Status TakeAccount(const Credentials& account) {
  // The order below matters: groups and group ids go first, because giving up root's user id also
  // gives up the capabilities that changing them needs.
  const std::vector<gid_t> groups(account.groups.begin(), account.groups.end());
  // The library's calls change every thread of the process, not only this one.
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(account.gid, account.gid, account.gid) != 0 ||
      ::setresuid(account.uid, account.uid, account.uid) != 0) {
    return errno == EPERM ? status::kAccessDenied : StatusFromErrno(errno);
  }
  // The process's identity from now on, for whatever it starts.
  identity::RecordProcessGroups();
  return RunsAs(account) ? status::kSuccess : status::kAccessDenied;
}

bool RunsAs(const Credentials& account) {
  ProcessIds now;
  // Ids that cannot be read count as a mismatch, so TakeAccount never reports success unconfirmed.
  if (GetProcessIds(now) != status::kSuccess) return false;
  return now.ruid == account.uid && now.euid == account.uid && now.suid == account.uid &&
         now.rgid == account.gid && now.egid == account.gid && now.sgid == account.gid &&
         Sorted(now.groups) == Sorted(account.groups);
}

}  // namespace platform::security
