#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/crypto.h"

namespace platform::crypto {

std::array<std::uint8_t, 16> FileMd5(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw CryptoError("cannot read " + path + ": a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CryptoError("cannot open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) throw CryptoError("cannot compute MD5");
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) {
      throw CryptoError("cannot compute MD5 of " + path);
    }
  }
  if (in.bad()) throw CryptoError("cannot read " + path);
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    throw CryptoError("cannot compute MD5 of " + path);
  }
  return digest;
}

}  // namespace platform::crypto
