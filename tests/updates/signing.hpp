/*
 * Gives each TestPublisher a fresh key pair from libsodium's random source and signs fixtures with
 * detached Ed25519 signatures, Base64-encoded as the appcast carries them, plus byte views and hex
 * decoding of fixture text.
 */
#pragma once
// A publisher's key pair made for a test, and signatures of fixtures in the appcast's form.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/readings_json.hpp"

namespace kestrune::testing {

struct TestPublisher {
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};

    TestPublisher() {
        // sodium_init may run many times; only a negative result, a failed start, aborts, and it
        // does so before any key is made.
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(public_key.data(), secret_key.data());
    }
    std::string key_b64() const { return base64_encode(public_key); }
    std::array<std::uint8_t, crypto_sign_BYTES> sign_raw(std::string_view message) const {
        std::array<std::uint8_t, crypto_sign_BYTES> sig{};
        crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size(), secret_key.data());
        return sig;
    }
    std::string sign(std::string_view message) const { return base64_encode(sign_raw(message)); }
};

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    // Reads two digits at a time, so an odd last digit is dropped; a pair with no leading hex
    // digit makes std::stoi throw std::invalid_argument.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

}  // namespace kestrune::testing
