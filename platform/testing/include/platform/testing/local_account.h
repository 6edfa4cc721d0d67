// Test support: a local account with a password, made for one test (root
// only) and removed with the object.
#pragma once

#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/testing/files.h"

namespace platform::testing {

class LocalAccount {
 public:
  // `tag` keeps the accounts of different tests apart; `crypt_method`
  // (chpasswd's: "YESCRYPT", "SHA512") hashes the password, by default as
  // the system's settings say.
  // The tools give up when another process holds the account files' lock
  // for long (15 s: a loaded machine where other tests make accounts too):
  // they are run again until the account has its password, at most 2
  // minutes, and what they said last is printed when it never has.
  LocalAccount(const std::string& tag, const std::string& password, const std::string& crypt_method = "")
      : name_("norva" + tag + std::to_string(::getpid())) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::string said;
    for (;;) {
      said = CommandOutput("(userdel " + name_ + " >/dev/null 2>&1; useradd -M -N -s /usr/sbin/nologin " + name_ +
                           " && echo '" + name_ + ":" + password + "' | chpasswd" +
                           (crypt_method.empty() ? "" : " -c " + crypt_method) + ")");
      if (made() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between two runs of the tools
    }
    if (!made()) std::fprintf(stderr, "LocalAccount: %s could not be made: %s\n", name_.c_str(), said.c_str());
  }
  ~LocalAccount() { CommandOutput("userdel " + name_); }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  const std::string& name() const { return name_; }
  // Whether the account exists with a password.
  bool made() const { return hash().rfind('$', 0) == 0; }
  // The password's hash as the shadow file holds it; "" when there is none.
  std::string hash() const {
    const spwd* entry = ::getspnam(name_.c_str());
    return entry && entry->sp_pwdp ? entry->sp_pwdp : "";
  }
  // 0xFFFFFFFF when the account could not be made.
  std::uint32_t uid() const {
    const passwd* pw = ::getpwnam(name_.c_str());
    return pw ? pw->pw_uid : 0xFFFFFFFFu;
  }
  // Why a test cannot make accounts here, or "" when it can.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "making accounts and checking their passwords needs root";
    if (CommandOutput("for t in useradd chpasswd usermod chage userdel; do command -v $t; done").find("userdel") ==
        std::string::npos) {
      return "useradd, chpasswd, usermod, chage and userdel are needed";
    }
    return "";
  }

 private:
  std::string name_;
};

}  // namespace platform::testing
