// An SMTP server on 127.0.0.1 for tests (python3-aiosmtpd behind
// smtp_server.py): started by the constructor, stopped by the destructor.
// Available() is false, with the reason in Why(), when python3 or aiosmtpd
// is missing: the test skips then.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace platform::testing {

class SmtpTestServer {
 public:
  // `options`: the script's options (--mail-reply "454 busy", --greeting
  // "554 no", --stall, --auth).
  explicit SmtpTestServer(std::vector<std::string> options = {});
  ~SmtpTestServer();
  SmtpTestServer(const SmtpTestServer&) = delete;
  SmtpTestServer& operator=(const SmtpTestServer&) = delete;

  bool Available() const { return port_ != 0; }
  const std::string& Why() const { return why_; }
  std::uint16_t Port() const { return port_; }

  // The messages received so far (envelope lines, then the message).
  std::vector<std::string> Messages() const;
  // Waits up to `limit` for at least `count` messages.
  std::vector<std::string> WaitForMessages(std::size_t count, std::chrono::milliseconds limit) const;
  // The command lines a --greeting server received; the credentials an
  // --auth server was given.
  std::string Commands() const;
  std::string Credentials() const;

  // The UTF-8 text of a message's base64 body and of its (encoded) subject.
  static std::string Body(const std::string& message);
  static std::string Subject(const std::string& message);
  static std::string Header(const std::string& message, const std::string& name);

 private:
  std::string dir_;
  std::string why_;
  std::uint16_t port_ = 0;
  platform::process::Process process_;
};

}  // namespace platform::testing
