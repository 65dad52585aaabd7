#pragma once
// Proof that an update file comes from its publisher: an Ed25519 signature (RFC 8032, PureEdDSA
// with SHA-512, no context) over the whole file, checked in the strict form.
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrune {

// True only when both texts decode (the lenient Base64 of the readings store: CR, LF and space
// skipped, the first "=" ends the text; a tab or any other stray character fails), the key is 32
// bytes, the signature 64, and the signature verifies strictly: S below the group order, R and the
// key decodable and neither of small order, and the encoding of [S]B - [k]A equal to R.
bool verify_update_signature(std::string_view signature_b64, std::span<const std::uint8_t> file,
                             std::string_view public_key_b64);

}  // namespace kestrune
