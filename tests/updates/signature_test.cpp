/*
 * Tests verify_update_signature, which takes a Base64 signature, the file's bytes and a Base64
 * key. The cases are published Ed25519 vectors, textual variants of a test publisher's signature,
 * and signatures that are valid only under a lenient check. The verifier must accept only a
 * well-formed 64-byte signature over the exact file under the exact key.
 */
#include <gtest/gtest.h>

#include "model/update_signature.hpp"
#include "updates/signing.hpp"

using namespace kestrune;
using namespace kestrune::testing;

TEST(UpdateSignature, Rfc8032Vectors) {
    // RFC 8032 section 7.1, tests 1 and 2: the publisher's signer and our verifier agree on Ed25519.
    struct Case {
        const char* key;
        const char* message;
        const char* signature;
    };
    const Case cases[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25"
         "bf5f0595bbe24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387"
         "b2eaeb4302aeeb00d291612bb0c00"},
    };
    // Key and signature are given in hex, turned into bytes and then into Base64, since the
    // verifier reads text. The same message with one extra zero byte appended must then fail.
    for (const auto& c : cases) {
        const auto message = from_hex(c.message);
        const auto key = base64_encode(from_hex(c.key));
        EXPECT_TRUE(verify_update_signature(base64_encode(from_hex(c.signature)), message, key)) << c.key;
        auto other = message;
        other.push_back(0);
        EXPECT_FALSE(verify_update_signature(base64_encode(from_hex(c.signature)), other, key)) << c.key;
    }
}

TEST(UpdateSignature, SignatureText) {
    const TestPublisher publisher;
    const std::string file = "the whole update file";
    const std::string sig = publisher.sign(file);
    // The signature is broken at characters 20 and 40, once with CR LF and once with LF alone.
    const std::string broken = sig.substr(0, 20) + "\r\n" + sig.substr(20, 20) + "\n" + sig.substr(40);
    const std::string padded = std::string("  ").append(sig).append("  ");
    const std::string tabbed = sig.substr(0, 10) + std::string("\t") + sig.substr(10);
    // The raw bytes allow a signature one byte short to be built; Base64 of exactly 64 bytes is
    // the only length accepted.
    auto short_sig = publisher.sign_raw(file);

    struct Case {
        const char* why;
        std::string signature;
        bool want;
    };
    // Line breaks and spaces at the ends are accepted but a tab inside is not; a decoded length of
    // 63 or 65, a character outside Base64 or an empty string fails.
    const Case cases[] = {
        {"as signed", sig, true},
        {"broken over lines", broken, true},
        {"padded with spaces", padded, true},
        {"holding a tab", tabbed, false},
        {"63 bytes", base64_encode(std::span(short_sig).first(63)), false},
        {"65 bytes", base64_encode(std::vector<std::uint8_t>(65, 1)), false},
        {"not Base64", std::string("*").append(sig), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(verify_update_signature(c.signature, bytes_of(file), publisher.key_b64()), c.want);
    }
    // The signature fails over a file with one more byte, under a freshly made publisher's key,
    // and under the correct key cut to 40 characters.
    EXPECT_FALSE(verify_update_signature(sig, bytes_of(file + "x"), publisher.key_b64())) << "another file";
    EXPECT_FALSE(verify_update_signature(sig, bytes_of(file), TestPublisher().key_b64())) << "another key";
    EXPECT_FALSE(verify_update_signature(sig, bytes_of(file), publisher.key_b64().substr(0, 40)))
        << "short key";
}

TEST(UpdateSignature, StrictForm) {
    const TestPublisher publisher;
    const std::string file = "update";
    const auto good = publisher.sign_raw(file);

    // S + L is the same scalar modulo L: a verifier that reduces S would accept it.
    const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    // A signature is R in its first 32 bytes and S in its last 32, both little-endian, so adding
    // the order runs from byte 32 upward with a carry.
    auto s_plus_l = good;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = s_plus_l[32 + i] + order[i] + carry;
        s_plus_l[32 + i] = static_cast<std::uint8_t>(sum);
        // The carry is only ever 0 or 1, since the largest sum is 255 + 255 + 1 = 511.
        carry = sum >> 8;
    }
    EXPECT_FALSE(verify_update_signature(base64_encode(s_plus_l), bytes_of(file), publisher.key_b64()));

    // The neutral element as key with R = neutral and S = 0 satisfies [S]B - [k]A = R for every file:
    // only the small-order test refuses this forgery.
    auto neutral = std::vector<std::uint8_t>(32, 0);
    // First byte 1 and the rest zero; this value serves both as the key and as R below.
    neutral[0] = 1;
    auto forged = neutral;
    // Padding to 64 bytes makes R this same value and S all zero.
    forged.resize(64, 0);
    EXPECT_FALSE(verify_update_signature(base64_encode(forged), bytes_of(file), base64_encode(neutral)));

    // The built-in default key (32 zero bytes) is of small order and verifies nothing.
    EXPECT_FALSE(verify_update_signature(base64_encode(forged), bytes_of(file),
                                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
}
