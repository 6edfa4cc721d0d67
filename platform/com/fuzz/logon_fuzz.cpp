// Feeds arbitrary bytes to the decoder of a remote logon frame, the one
// frame a peer may send before it has logged on. Checks that what decodes
// holds no more than the frame carried and that a logon encoded the way
// consoles send it decodes to the same account and password.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/remote_internal.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace rpc = platform::rpc;
  const platform::com::internal::Bytes body(data, data + size);
  std::string user;
  platform::security::SecretBytes password;
  try {
    platform::com::internal::DecodeLogon(body, user, password);
  } catch (const rpc::DecodeError&) {
    return 0;
  }
  Check(user.size() + password.size() + 8 <= size);
  rpc::Writer w;
  rpc::Encode(w, user);
  w.PutCount(password.size());
  w.PutBytes(password.data(), password.size());
  Check(w.buf() == body);
  return 0;
}
