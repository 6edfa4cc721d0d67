/*
 * Generates RSA key pairs, encrypts with the public half and decrypts with the private half, using
 * OpenSSL. Keys cross the interface as DER: SubjectPublicKeyInfo for the public key, PKCS#8 for
 * the private one. Encryption parses its key on every call, while the private key object parses
 * once and holds the result until it is destroyed. Both directions take their padding from the
 * same helper and must agree on it. Bad keys and failed encryption throw, whereas a failed
 * decryption is answered with false.
 */
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "platform/crypto.h"

namespace platform::crypto {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

[[noreturn]] void Fail(const std::string& what) { throw CryptoError(what); }

// OAEP with SHA-256 for the digest and MGF1.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  // The context must already be initialised for encryption or decryption, so both callers run the
  // init call first. OpenSSL reports failure here as zero or a negative number, hence the tests
  // for more than 0.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

std::vector<std::uint8_t> Der(EVP_PKEY* key, bool private_part) {
  // A null pointer makes the i2d functions allocate the buffer themselves; it is then owned here.
  unsigned char* out = nullptr;
  int len = 0;
  if (private_part) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
    // If the conversion failed, len stays 0 and the shared check below reports it.
    if (info) len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    len = i2d_PUBKEY(key, &out);
  }
  if (len <= 0 || !out) Fail("cannot export the key");
  std::vector<std::uint8_t> der(out, out + len);
  // The buffer may hold the private key, so it is wiped before it is freed.
  OPENSSL_clear_free(out, static_cast<std::size_t>(len));
  return der;
}

// The generation's progress callback: a zero answer ends the generation.
int KeepGenerating(EVP_PKEY_CTX* ctx) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(EVP_PKEY_CTX_get_app_data(ctx));
  return cancel && cancel->load() ? 0 : 1;
}

}  // namespace

RsaKeyPair GenerateRsaKeyPair(unsigned bits, const std::atomic<bool>* cancel) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0) {
    Fail("cannot generate an RSA key");
  }
  if (cancel) {
    // The callback finds the flag through this pointer and only reads it, which makes the
    // const_cast harmless. The flag must outlive the call.
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::atomic<bool>*>(cancel));
    EVP_PKEY_CTX_set_cb(ctx.get(), KeepGenerating);
  }
  if (EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    // A stop by the callback and a genuine failure look alike in the return value, so the flag is
    // read again to choose the message.
    if (cancel && cancel->load()) Fail("the RSA key generation was cancelled");
    Fail("cannot generate an RSA key");
  }
  Pkey key(raw);
  RsaKeyPair pair;
  pair.private_key = Der(key.get(), true);
  pair.public_key = Der(key.get(), false);
  return pair;
}

std::vector<std::uint8_t> RsaEncrypt(const std::vector<std::uint8_t>& public_key,
                                     const std::vector<std::uint8_t>& plain) {
  const unsigned char* p = public_key.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size())));
  // d2i_PUBKEY also parses keys of other algorithms, so the type is checked as well.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) Fail("not an RSA public key");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plain.data(), plain.size()) <= 0) {
    Fail("cannot encrypt with the key");
  }
  std::vector<std::uint8_t> out(len);
  // The size query above does not judge the text's length; this call does. OAEP with SHA-256 takes
  // 66 bytes of the block, so a 2048-bit key carries at most 256 - 66 = 190 bytes.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) <= 0) {
    Fail("text too long for the key");
  }
  out.resize(len);
  return out;
}

RsaPrivateKey::RsaPrivateKey(const std::vector<std::uint8_t>& der) : key_(nullptr) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = info ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    // A constructor that throws gets no destructor call, so the key is freed here; key_ is set
    // only once the checks have passed.
    EVP_PKEY_free(key);
    Fail("not an RSA private key");
  }
  key_ = key;
}

RsaPrivateKey::~RsaPrivateKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

bool RsaPrivateKey::Decrypt(const std::uint8_t* cipher, std::size_t size, std::vector<std::uint8_t>& plain) const {
  // The old content goes first, so every false return leaves plain empty. The cipher text must
  // therefore not lie inside plain.
  Cleanse(plain);
  plain.clear();
  PkeyCtx ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get()) ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, cipher, size) <= 0) {
    return false;
  }
  // The queried length is an upper bound, 256 for a 2048-bit key. The second call lowers len to
  // the real one: a 6-byte text leaves 250 bytes to wipe.
  std::vector<std::uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, cipher, size) <= 0) {
    Cleanse(out);
    return false;
  }
  // Shrinking in place keeps the text in this one buffer.
  Cleanse(out.data() + len, out.size() - len);
  out.resize(len);
  plain.swap(out);
  return true;
}

}  // namespace platform::crypto
