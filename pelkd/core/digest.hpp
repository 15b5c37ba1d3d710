// SHA-256 through the system's crypto library, which is loaded on first use: it
// is the largest library the daemon uses, and only the contract's anchor hash
// needs it, once per good sync.
#pragma once

#include <string>

namespace pelkd {

// Loads the crypto library if it is not loaded yet; throws LibraryLoadError when
// it cannot be. Callers that hold _lock load it first, as loading reads files.
void load_digest_library();

// Lower-case hexadecimal SHA-256 of the text's bytes; loads the library first if
// needed (and throws as load_digest_library does).
std::string sha256_hex(const std::string& text);

}  // namespace pelkd
