#include "platform/security/logon.h"

#include <security/pam_appl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/crypto.h"
#include "platform/text.h"

namespace platform::security {

namespace {

// What the conversation and the delay function are given: the password,
// and the delay PAM asked for after a failure.
struct Conversation {
  const SecretBytes* password;
  std::chrono::microseconds delay{0};
};

// PAM asks for the password through this; every answer is its own malloc'd
// copy, which PAM clears and frees.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const SecretBytes* password = static_cast<Conversation*>(data)->password;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;  // only the password is known
    auto* text = static_cast<char*>(std::malloc(password->size() + 1));
    if (!text) {
      for (int j = 0; j < i; ++j) {
        if (replies[j].resp) {
          crypto::Cleanse(replies[j].resp, std::strlen(replies[j].resp));
          std::free(replies[j].resp);
        }
      }
      std::free(replies);
      return PAM_BUF_ERR;
    }
    if (password->size()) std::memcpy(text, password->data(), password->size());
    text[password->size()] = '\0';
    replies[i].resp = text;
  }
  *responses = replies;
  return PAM_SUCCESS;
}

// Called by PAM (the PAM_FAIL_DELAY item) in place of its own sleep: the
// delay is noted for the caller.
void NoteFailDelay(int result, unsigned usec, void* data) {
  if (result != PAM_SUCCESS && data) {
    auto& delay = static_cast<Conversation*>(data)->delay;
    delay = std::max(delay, std::chrono::microseconds(usec));
  }
}

struct PamEnd {
  int* result;
  void operator()(pam_handle_t* h) const { pam_end(h, *result); }
};

// What the account check answered, once the password was right.
Status FromAccountCheck(int result) {
  switch (result) {
    case PAM_SUCCESS:
      return status::kSuccess;
    case PAM_ACCT_EXPIRED:
      return status::kAccountExpired;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return status::kPasswordMustChange;
    default:
      return status::kAccountRestriction;
  }
}

}  // namespace

void SecretBytes::Clear() {
  if (!bytes_.empty()) crypto::Cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

void SecretBytes::Append(const void* data, std::size_t size) {
  if (!size) return;
  if (bytes_.size() + size > bytes_.capacity()) {
    std::vector<std::uint8_t> bigger;
    bigger.reserve((bytes_.size() + size) * 2);
    bigger.assign(bytes_.begin(), bytes_.end());
    Clear();
    bytes_.swap(bigger);
  }
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
}

Status LogonUser(std::string_view user, const SecretBytes& password, Token& out,
                 std::chrono::microseconds* fail_delay) {
  if (fail_delay) *fail_delay = std::chrono::microseconds(0);
  const std::string name(user);
  if (name.empty() || name.find('\0') != std::string::npos) return status::kLogonFailure;
  // A password with a zero byte would be cut short by PAM: it cannot be right.
  if (std::memchr(password.data(), 0, password.size())) return status::kLogonFailure;

  Conversation talk{&password};
  const pam_conv conversation{Converse, &talk};
  pam_handle_t* raw = nullptr;
  int result = pam_start(kPamService, name.c_str(), &conversation, &raw);
  if (result != PAM_SUCCESS) {
    if (raw) pam_end(raw, result);
    return status::kGenFailure;
  }
  std::unique_ptr<pam_handle_t, PamEnd> handle(raw, PamEnd{&result});
  struct Noted {
    std::chrono::microseconds* out;
    const Conversation& talk;
    ~Noted() {
      if (out) *out = talk.delay;
    }
  } noted{fail_delay, talk};
  if (fail_delay) {
    void (*note)(int, unsigned, void*) = NoteFailDelay;
    if (pam_set_item(raw, PAM_FAIL_DELAY, reinterpret_cast<const void*>(note)) != PAM_SUCCESS) {
      return status::kGenFailure;
    }
  }
  result = pam_authenticate(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (result != PAM_SUCCESS) return status::kLogonFailure;
  result = pam_acct_mgmt(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (result != PAM_SUCCESS) return FromAccountCheck(result);

  // PAM may have mapped the name (a domain account to its local form).
  const void* item = nullptr;
  std::string account = name;
  if (pam_get_item(raw, PAM_USER, &item) == PAM_SUCCESS && item) account = static_cast<const char*>(item);
  Credentials who;
  if (LookupAccount(text::FromUtf8(account), who) != status::kSuccess) return status::kLogonFailure;
  out = std::make_shared<const Credentials>(std::move(who));
  return status::kSuccess;
}

}  // namespace platform::security
