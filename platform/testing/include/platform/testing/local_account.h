// Test support: a local account with a password, made for one test (root
// only) and removed with the object.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "platform/testing/files.h"

namespace platform::testing {

class LocalAccount {
 public:
  // `tag` keeps the accounts of different tests apart.
  LocalAccount(const std::string& tag, const std::string& password)
      : name_("norva" + tag + std::to_string(::getpid())) {
    CommandOutput("userdel " + name_);
    CommandOutput("useradd -M -N -s /usr/sbin/nologin " + name_);
    CommandOutput("echo '" + name_ + ":" + password + "' | chpasswd");
  }
  ~LocalAccount() { CommandOutput("userdel " + name_); }
  LocalAccount(const LocalAccount&) = delete;
  LocalAccount& operator=(const LocalAccount&) = delete;

  const std::string& name() const { return name_; }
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
