// Checking an update file's Ed25519 signature.
#include "model/update_signature.hpp"

#include <sodium.h>

#include "base/json.hpp"

namespace kestrune {

bool verify_update_signature(std::string_view signature_b64, std::span<const std::uint8_t> file,
                             std::string_view public_key_b64) {
    const auto key = base64_decode(public_key_b64);
    const auto signature = base64_decode(signature_b64);
    if (!key || !signature) return false;
    if (key->size() != crypto_sign_PUBLICKEYBYTES || signature->size() != crypto_sign_BYTES) return false;
    // sodium_init is idempotent and thread-safe; it only has to precede the first use.
    if (sodium_init() < 0) return false;
    // libsodium (1.0.18, built without ED25519_COMPAT) is strict: it refuses an S that is not
    // below L, an R or a key of small order and a non-canonical key, and compares R byte for byte,
    // so an R that does not decode can never match.
    return crypto_sign_verify_detached(signature->data(), file.data(), file.size(), key->data()) == 0;
}

}  // namespace kestrune
