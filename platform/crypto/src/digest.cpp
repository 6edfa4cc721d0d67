/*
 * Computes MD5 and SHA-256 digests through OpenSSL's EVP interface. The two file functions choose
 * the algorithm and the array length and leave the work to one template, which streams the file
 * through a digest context; the in-memory function hashes its block in one call. Failures surface
 * as CryptoError, so a returned array is a complete digest.
 */
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/crypto.h"

namespace platform::crypto {

namespace {

// The digest of a file's whole content, read in parts.
template <std::size_t N>
std::array<std::uint8_t, N> FileDigest(const std::string& path, const EVP_MD* md, const char* name) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) throw CryptoError("cannot read " + path + ": a folder");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CryptoError("cannot open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw CryptoError(std::string("cannot compute ") + name);
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read can hit the end of the file and still deliver bytes, so gcount decides, not
    // the stream state: 200001 bytes come as three reads of 65536 and one of 3393.
    if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount())) != 1) {
      throw CryptoError(std::string("cannot compute ") + name + " of " + path);
    }
  }
  // Reaching the end also stops the loop; only badbit marks a real read error.
  if (in.bad()) throw CryptoError("cannot read " + path);
  std::array<std::uint8_t, N> digest{};
  unsigned int size = 0;
  // The size check ties N to the chosen algorithm.
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    throw CryptoError(std::string("cannot compute ") + name + " of " + path);
  }
  return digest;
}

}  // namespace

std::array<std::uint8_t, 16> FileMd5(const std::string& path) { return FileDigest<16>(path, EVP_md5(), "MD5"); }

std::array<std::uint8_t, 32> FileSha256(const std::string& path) {
  return FileDigest<32>(path, EVP_sha256(), "SHA-256");
}

std::array<std::uint8_t, 32> Sha256(const void* data, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(size ? data : "", size, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw CryptoError("cannot compute SHA-256");
  }
  return digest;
}

}  // namespace platform::crypto
