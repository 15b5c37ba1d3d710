#include "pelkd/core/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

#include "pelkd/core/shared_library.hpp"

namespace pelkd {
namespace {

// The soname of the ABI the headers describe.
constexpr const char* kCryptoSoname = "libcrypto.so.3";
constexpr const char* kCryptoRole = "the crypto library";

struct DigestLibrary {
  decltype(&::EVP_Digest) digest = nullptr;
  const EVP_MD* sha256 = nullptr;
};

DigestLibrary load() {
  // Never closed: the contract needs it again whenever the anchor changes.
  void* handle = open_shared_library(kCryptoSoname, kCryptoRole);
  DigestLibrary lib;
  decltype(&::EVP_MD_fetch) fetch = nullptr;
  bind_entry(handle, kCryptoRole, "EVP_MD_fetch", fetch);
  bind_entry(handle, kCryptoRole, "EVP_Digest", lib.digest);
  // Fetched once: an implicit fetch on every digest costs more than the digest itself.
  lib.sha256 = fetch(nullptr, "SHA256", nullptr);
  if (lib.sha256 == nullptr) throw LibraryLoadError(std::string(kCryptoRole) + " has no SHA-256");
  return lib;
}

const DigestLibrary& digest_library() {
  // A load that throws leaves the record uninitialised, so the next call tries again.
  static const DigestLibrary library = load();
  return library;
}

}  // namespace

void load_digest_library() { digest_library(); }

std::string sha256_hex(const std::string& text) {
  const DigestLibrary& lib = digest_library();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (lib.digest(text.data(), text.size(), digest, &length, lib.sha256, nullptr) != 1) {
    throw std::runtime_error(std::string(kCryptoRole) + " failed to compute a SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace pelkd
