// What the attacks on norvamgr's remote listener share: logons from a
// loopback address of the test's, as a console or a guesser makes them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "norvamgr_fixture.h"
#include "platform/com/testing/raw_tls.h"
#include "platform/rpc/wire.h"

namespace norvamgr_testing {

// A logon from `source` (a loopback address of the test's, IPv4 or IPv6):
// its HRESULT, E_UNEXPECTED when the connection was closed before an answer.
inline com::HResult LogOnFrom(std::uint16_t port, const std::string& cert, const std::string& source,
                              const std::string& account, const std::string& password) {
  platform::com::testing::RawTls client(port, cert, 0, source.c_str());
  if (!client.ok()) return platform::hresult::kUnexpected;
  client.Frame(1, platform::com::testing::LogonBody(account, password));
  const auto reply = client.ReadFrame();
  if (reply.first != 2 || reply.second.size() != 4) return platform::hresult::kUnexpected;
  platform::rpc::Reader r(reply.second);
  return static_cast<com::HResult>(r.GetU32());
}

// A wrong-password logon from `source` whose client hangs up 0.15 s after
// it unless answered by then (it stops sending; what the server still sends
// is read): whether it was sent (false: the connection was closed first).
// `answer`, when given, is set to the HRESULT the server answered with, 0
// when it answered nothing.
inline bool GuessAndHangUp(std::uint16_t port, const std::string& cert, const std::string& source,
                           const std::string& account, com::HResult* answer = nullptr) {
  platform::com::testing::RawTls guess(port, cert, 0, source.c_str());
  if (!guess.ok()) return false;
  guess.Frame(1, platform::com::testing::LogonBody(account, "not the password"));
  auto reply = guess.ReadFrameWithin(150);
  if (reply.first == 0) {
    guess.HangUp();
    reply = guess.ReadFrame();
  }
  if (answer) {
    platform::rpc::Reader r(reply.second);
    *answer = reply.first == 2 && reply.second.size() == 4 ? static_cast<com::HResult>(r.GetU32()) : 0;
  }
  return true;
}

// Whether `answer` is the one of a logon too busy to be checked.
inline bool TooBusy(com::HResult answer) { return answer == com::hr::FromStatus(platform::status::kRpcServerTooBusy); }

// Adds the HRESULT of a failed logon to `failures`, as " 8000ffff".
inline void AppendFailure(std::string& failures, com::HResult hr) {
  char text[16];
  std::snprintf(text, sizeof text, " %08x", static_cast<unsigned>(hr));
  failures += text;
}

// Ten logons of the administrator from `source`: how many succeeded, and
// the HRESULTs of the others.
inline int TenLogons(std::uint16_t port, const std::string& cert, const std::string& source, const std::string& account,
                     std::string& failures) {
  int logged_on = 0;
  for (int i = 0; i < 10; ++i) {
    const com::HResult hr = LogOnFrom(port, cert, source, account, RemoteAccount::kPassword);
    if (hr == 0) {
      ++logged_on;
      continue;
    }
    AppendFailure(failures, hr);
  }
  return logged_on;
}

}  // namespace norvamgr_testing
