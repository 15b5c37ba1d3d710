// SHA-256 for the contract's anchor hash, from a small cryptographic library
// linked at build time.
#pragma once

#include <string>

namespace pelkd {

// Lower-case hexadecimal SHA-256 of the text's bytes.
std::string sha256_hex(const std::string& text);

}  // namespace pelkd
