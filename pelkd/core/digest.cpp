/*
 * Hashes the whole text in one pass with nettle and spells the digest out as hexadecimal text, two
 * characters a byte.
 */
#include "pelkd/core/digest.hpp"

#include <cstdint>

#include <nettle/sha2.h>

namespace pelkd {

std::string sha256_hex(const std::string& text) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * sizeof digest);
  for (std::uint8_t byte : digest) {
    // High half first: 0xA7 gives 'a', then '7'.
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xF];
  }
  return hex;
}

}  // namespace pelkd
