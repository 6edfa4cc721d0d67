/*
 * Turns the text of an update index into checked entries and verifies signatures over raw bytes.
 * ParseIndex reads each File element through Required, Text, Number and List, then tests names,
 * paths and digest before the entry joins the result; the first fault raises IndexError, so no
 * partial index is returned. ParseIndex does not look at the signature: a caller has to run
 * VerifySignature itself on the same text.
 */
#include "platform/updater/index.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <charconv>
#include <memory>
#include <pugixml.hpp>
#include <set>

#include "files.h"
#include "platform/text.h"

namespace VRUPD {

namespace {

std::wstring Text(const pugi::xml_attribute& a, const char* what) {
  try {
    return platform::text::FromUtf8Strict(a.value());
  } catch (const platform::text::ConversionError&) {
    throw IndexError(std::string("attribute \"") + what + "\" is not UTF-8");
  }
}

std::wstring Required(const pugi::xml_node& file, const char* name) {
  const pugi::xml_attribute a = file.attribute(name);
  if (!a) throw IndexError(std::string("a file without \"") + name + "\"");
  return Text(a, name);
}

std::uint64_t Number(const pugi::xml_node& file, const char* name, std::uint64_t max, bool required,
                     std::uint64_t fallback) {
  const pugi::xml_attribute a = file.attribute(name);
  if (!a) {
    if (required) throw IndexError(std::string("a file without \"") + name + "\"");
    return fallback;
  }
  const std::string_view s = a.value();
  std::uint64_t n = 0;
  // from_chars takes no sign, blank or prefix for an unsigned value. "12a" stops before the end
  // and a value beyond 64 bits sets ec, so both are reported as not a number.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) {
    throw IndexError(std::string("\"") + name + "\" is not a number: " + std::string(s.substr(0, 40)));
  }
  // The limit itself is allowed: with max 5, "5" passes and "6" raises.
  if (n > max) throw IndexError(std::string("\"") + name + "\" is too large: " + std::string(s));
  return n;
}

std::vector<NoCaseString> List(const pugi::xml_node& file, const char* name) {
  std::vector<NoCaseString> out;
  const pugi::xml_attribute a = file.attribute(name);
  // A missing attribute and an empty one both give an empty list, meaning the file names no value
  // of this kind.
  if (!a) return out;
  const std::wstring text = Text(a, name);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(L';', start);
    if (end == std::wstring::npos) end = text.size();
    // Empty items are skipped but blanks are kept: "a;; b" gives "a" and " b".
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool IsHexDigest(const std::string& s) {
  // SHA-256 has 32 bytes, hence 64 digits. Capitals are refused because detail::Hex writes lower
  // case, so equal digests are also equal strings.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "%Name%" followed by nothing or "/" and a relative path.
bool IsLocalPath(const std::wstring& local) {
  if (local.size() < 3 || local[0] != L'%') return false;
  const auto close = local.find(L'%', 1);
  // Refuses a variable that is never closed and one without a name, as in "%%/a".
  if (close == std::wstring::npos || close == 1) return false;
  for (std::size_t i = 1; i < close; ++i) {
    const wchar_t c = local[i];
    if (!((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_')) {
      return false;
    }
  }
  if (close + 1 == local.size()) return true;
  if (local[close + 1] != L'/') return false;
  const std::wstring rest = local.substr(close + 2);
  // The empty test is needed because IsRelativePath accepts "", which would let "%BaseFolder%/"
  // through.
  return !rest.empty() && IsRelativePath(rest);
}

}  // namespace

bool IsPlainName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  for (wchar_t c : name) {
    // A percent sign is refused too, so no name or path part can look like a "%Name%" variable.
    if (c == L'/' || c == L'\\' || c < 0x20 || c == 0x7f || c == L'%') return false;
  }
  try {
    // The limit counts bytes, not characters: 200 letters of two bytes each make 400 and fail.
    // Text that cannot be converted to UTF-8 is no plain name either.
    return platform::text::ToUtf8(name).size() <= 255;
  } catch (const platform::text::ConversionError&) {
    return false;
  }
}

bool IsRelativePath(const std::wstring& path) {
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(L'/', start);
    // Empty parts fail IsPlainName, so "/a", "a//b" and "a/" are all refused while "a/b" passes.
    if (!IsPlainName(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start))) return false;
    if (end == std::wstring::npos) return true;
    start = end + 1;
  }
}

UpdateIndex ParseIndex(const std::string& text, std::uint64_t maxFileSize) {
  pugi::xml_document doc;
  // No DOCTYPE processing; entities other than the five predefined ones and
  // character references are not expanded.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(text.data(), text.size(), pugi::parse_default & ~pugi::parse_doctype, pugi::encoding_utf8);
  if (!parsed) throw IndexError(std::string("not an XML document: ") + parsed.description());
  const pugi::xml_node root = doc.document_element();
  // Without a root element the node is null and its name is "", so that case ends here as well.
  if (std::string_view(root.name()) != "UpdateIndex") throw IndexError("not an update index");
  if (std::string_view(root.attribute("version").value()) != "1") {
    throw IndexError(std::string("unknown index version \"") + root.attribute("version").value() + "\"");
  }
  UpdateIndex index;
  if (const pugi::xml_attribute date = root.attribute("date")) {
    // Zero is refused because UpdateIndex uses it for an index without a date.
    if (!platform::text::ParseReleaseDate(date.value(), index.date) || index.date <= 0) {
      throw IndexError(std::string("a date that is not YYYYMMDDhhmm[ss]: ") + std::string(date.value()).substr(0, 40));
    }
  }
  // Holds local folder plus name, such as "%BaseFolder%/daily.ndb". One source file may be listed
  // twice if its local folders differ, but two entries may not share a target.
  std::set<std::wstring> places;
  for (const pugi::xml_node& file : root.children("File")) {
    // Tested before the entry is added, so exactly kMaxIndexFiles entries still pass.
    if (index.files.size() >= kMaxIndexFiles) throw IndexError("too many files");
    IndexFile f;
    FileEntry& e = f.entry;
    e.component = Required(file, "component");
    e.fileName = Required(file, "name");
    e.relativePath = file.attribute("path") ? Text(file.attribute("path"), "path") : std::wstring();
    e.localPath = Required(file, "local");
    e.size = Number(file, "size", maxFileSize, true, 0);
    e.kind = static_cast<int>(Number(file, "kind", 5, false, 0));
    // Taken without Text, since IsHexDigest admits ASCII digits and letters only. A missing
    // attribute reads as "" and fails its length test.
    e.sha256 = file.attribute("sha256").value();
    e.fixName = file.attribute("fix") ? Text(file.attribute("fix"), "fix") : std::wstring();
    if (e.component.empty() || !IsPlainName(e.component)) throw IndexError("a file with a bad component");
    if (!IsPlainName(e.fileName)) throw IndexError("a file name that is not a plain name");
    if (!IsRelativePath(e.relativePath)) throw IndexError("a source path with a bad part");
    if (!IsLocalPath(e.localPath)) throw IndexError("a local folder that does not start with a variable");
    if (!IsHexDigest(e.sha256)) throw IndexError("a file without a SHA-256 digest");
    // Relative to the source: path "bases" and name "daily.ndb" give "bases/daily.ndb".
    e.url = e.relativePath.empty() ? e.fileName : e.relativePath + L"/" + e.fileName;
    if (!places.insert(e.localPath + L"/" + e.fileName).second) throw IndexError("two files for one place");
    f.os = List(file, "os");
    f.instructionSets = List(file, "instr");
    f.applications = List(file, "app");
    f.codes = List(file, "code");
    index.files.push_back(std::move(f));
  }
  return index;
}

// An unusable key raises, while a signature that does not match returns false, so a caller can
// tell a configuration problem from a bad index.
bool VerifySignature(const std::string& publicKeyPem, const std::string& data, const std::string& signature) {
  // The BIO reads from publicKeyPem without copying it, so the string must stay unchanged until
  // the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                                                &BIO_free);
  if (!bio) throw std::runtime_error("cannot read the update public key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  if (!key) throw std::runtime_error("the update public key is not a PEM public key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx) throw std::runtime_error("cannot check a signature");
  const auto* sig = reinterpret_cast<const unsigned char*>(signature.data());
  const auto* msg = reinterpret_cast<const unsigned char*>(data.data());
  const int type = EVP_PKEY_get_base_id(key.get());
  EVP_PKEY_CTX* pctx = nullptr;
  if (type == EVP_PKEY_ED25519) {
    // Ed25519 does its own hashing, so the digest argument must be null and the message is passed
    // whole in one call below.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  } else if (type == EVP_PKEY_RSA) {
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // PSS has to be set after the init, which creates pctx; otherwise RSA would default to PKCS #1
    // v1.5 padding. The salt length is recovered from the signature. pctx belongs to ctx and is
    // not freed here.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1) {
      return false;
    }
  } else {
    throw std::runtime_error("the update public key is neither Ed25519 nor RSA");
  }
  // Only 1 means a match; 0 and negative values both count as failure.
  return EVP_DigestVerify(ctx.get(), sig, signature.size(), msg, data.size()) == 1;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Raises on failure, unlike detail::FileDigest, which returns an empty string.
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute SHA-256");
  }
  return detail::Hex(digest, size);
}

}  // namespace VRUPD
