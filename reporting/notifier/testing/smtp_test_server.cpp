/*
 * Runs a Python SMTP server as a child process and reads what it received from files. The two
 * sides share a temporary folder: the script leaves its port, the numbered messages, the commands
 * and the credentials there, and the methods read them anew on each call. The static helpers take
 * a received message apart and decode it for comparison.
 */
#include "smtp_test_server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::testing {

namespace {

constexpr char kPython[] = "/usr/bin/python3";

// A file that does not exist gives an empty string, which the constructor relies on while it waits
// for the port.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "QQ==" gives 12 bits, of
// which the upper 8 are 65, "A"; the padding, like line breaks, is skipped.
std::string Unbase64(const std::string& text) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

SmtpTestServer::SmtpTestServer(std::vector<std::string> options) {
  // The modes that only greet, stall or stall after the data need python3
  // alone; a real server needs aiosmtpd.
  const bool raw = std::any_of(options.begin(), options.end(), [](const std::string& o) {
    return o == "--greeting" || o == "--stall" || o == "--stall-after-data";
  });
  if (::access(kPython, X_OK) != 0) {
    why_ = "python3 is not installed";
    return;
  }
  if (!raw && std::system("/usr/bin/python3 -c 'import aiosmtpd' >/dev/null 2>&1") != 0) {
    why_ = "python3-aiosmtpd is not installed (scripts/deps.sh installs it)";
    return;
  }
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/norva-smtp.XXXXXX";
  if (!::mkdtemp(pattern)) {
    why_ = "no temporary folder";
    return;
  }
  dir_ = pattern;
  std::vector<std::string> arguments = {kPython, NORVA_SMTP_SERVER_SCRIPT, "--dir", dir_};
  arguments.insert(arguments.end(), options.begin(), options.end());
  platform::process::SpawnOptions spawn;
  spawn.null_input = true;
  spawn.output_file = dir_ + "/server.log";
  if (platform::process::Spawn(kPython, arguments, spawn, process_, &why_) != 0) return;
  // The port file is the sign that the server is ready. Until it has content the loop polls every
  // 20 ms, for at most 20 seconds, and port_ stays 0.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    const std::string port = ReadFile(dir_ + "/port");
    if (!port.empty()) {
      port_ = static_cast<std::uint16_t>(std::stoi(port));
      return;
    }
    // A process that has already ended will write no port, so the wait stops early and its log
    // becomes the reason.
    if (process_.Wait(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_ = "the SMTP server did not start: " + ReadFile(dir_ + "/server.log");
}

// The process has to be gone before its folder is removed, so SIGKILL follows when SIGTERM had no
// effect in time. The error_code keeps remove_all from throwing out of the destructor.
SmtpTestServer::~SmtpTestServer() {
  if (process_) {
    process_.Signal(SIGTERM);
    if (!process_.Wait(10000)) {
      process_.Signal(SIGKILL);
      process_.Wait(10000);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> SmtpTestServer::Messages() const {
  std::vector<std::string> messages;
  // Messages are numbered from 1, and the first missing number ends the list.
  for (int n = 1;; ++n) {
    const std::filesystem::path path = dir_ + "/" + std::to_string(n) + ".eml";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) break;
    messages.push_back(ReadFile(path));
  }
  return messages;
}

// Returns what is there when the limit runs out, possibly fewer than `count`. The folder is read
// at least once, even with a limit of 0.
std::vector<std::string> SmtpTestServer::WaitForMessages(std::size_t count, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto messages = Messages();
  while (messages.size() < count && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    messages = Messages();
  }
  return messages;
}

std::string SmtpTestServer::Commands() const { return ReadFile(dir_ + "/commands"); }
std::string SmtpTestServer::Credentials() const { return ReadFile(dir_ + "/credentials"); }

std::string SmtpTestServer::Header(const std::string& message, const std::string& name) {
  // The line break in front keeps the name from matching in the middle of a line; a header on the
  // very first line is handled apart. The name is compared with its exact case.
  const std::string key = "\r\n" + name + ":";
  auto at = message.find(key);
  if (at == std::string::npos) {
    if (message.rfind(name + ":", 0) != 0) return {};
    at = 0;
  } else {
    at += 2;
  }
  at += name.size() + 1;
  std::string value;
  // The value and its continuation lines.
  while (true) {
    const auto end = message.find("\r\n", at);
    // The blank that starts a continuation line is kept in the value.
    value += message.substr(at, end - at);
    if (end == std::string::npos || end + 2 >= message.size() ||
        (message[end + 2] != ' ' && message[end + 2] != '\t')) {
      break;
    }
    at = end + 2;
  }
  const auto first = value.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : value.substr(first);
}

std::string SmtpTestServer::Subject(const std::string& message) {
  const std::string value = Header(message, "Subject");
  std::string out;
  std::size_t at = 0;
  // The marker is 10 characters long. What stands between two encoded words is skipped, so a
  // folded subject comes out in one piece; a value without any encoded word is returned as it is.
  while ((at = value.find("=?UTF-8?B?", at)) != std::string::npos) {
    const auto end = value.find("?=", at + 10);
    out += Unbase64(value.substr(at + 10, end - at - 10));
    at = end + 2;
  }
  return out.empty() ? value : out;
}

std::string SmtpTestServer::Body(const std::string& message) {
  const auto at = message.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : Unbase64(message.substr(at + 4));
}

}  // namespace platform::testing
