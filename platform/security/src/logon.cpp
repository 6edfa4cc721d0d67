#include "platform/security/logon.h"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/crypto.h"
#include "platform/text.h"

namespace platform::security {

namespace {

// PAM asks for the password through this; every answer is its own malloc'd
// copy, which PAM clears and frees.
int Converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* password = static_cast<const SecretBytes*>(data);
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

Status LogonUser(std::string_view user, const SecretBytes& password, Token& out) {
  const std::string name(user);
  if (name.empty() || name.find('\0') != std::string::npos) return status::kLogonFailure;
  // A password with a zero byte would be cut short by PAM: it cannot be right.
  if (std::memchr(password.data(), 0, password.size())) return status::kLogonFailure;

  const pam_conv conversation{Converse, const_cast<SecretBytes*>(&password)};
  pam_handle_t* raw = nullptr;
  int result = pam_start(kPamService, name.c_str(), &conversation, &raw);
  if (result != PAM_SUCCESS) {
    if (raw) pam_end(raw, result);
    return status::kGenFailure;
  }
  std::unique_ptr<pam_handle_t, PamEnd> handle(raw, PamEnd{&result});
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
