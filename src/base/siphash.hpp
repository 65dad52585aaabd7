#pragma once
// SipHash-1-3 (one compression round, three finalisation rounds) over a stream of bytes, with both
// keys 0 unless given. The renderer files its cached resources under these hashes and animation ids
// are made with it, so the same fields always give the same 64-bit value, run after run.
// Integers are fed as their little-endian bytes and floats as their bit patterns.
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kestrune {

class SipHasher13 {
   public:
    explicit SipHasher13(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(std::span<const std::uint8_t> bytes) {
        for (std::uint8_t b : bytes) {
            tail_ |= static_cast<std::uint64_t>(b) << (8 * (length_ & 7));
            ++length_;
            if ((length_ & 7) == 0) {
                compress(tail_);
                tail_ = 0;
            }
        }
    }
    void write(std::string_view s) {
        write(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }
    void write_u8(std::uint8_t v) { write(std::span(&v, 1)); }
    void write_u32(std::uint32_t v) { write_le(v); }
    void write_i32(std::int32_t v) { write_le(static_cast<std::uint32_t>(v)); }
    void write_u64(std::uint64_t v) { write_le(v); }
    void write_f32(float v) { write_le(std::bit_cast<std::uint32_t>(v)); }

    std::uint64_t finish() const {
        std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
        const std::uint64_t b = (static_cast<std::uint64_t>(length_) << 56) | tail_;
        v3 ^= b;
        round(v0, v1, v2, v3);
        v0 ^= b;
        v2 ^= 0xff;
        for (int i = 0; i < 3; ++i) round(v0, v1, v2, v3);
        return v0 ^ v1 ^ v2 ^ v3;
    }

   private:
    template <class T>
    void write_le(T v) {
        std::uint8_t bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
        write(std::span<const std::uint8_t>(bytes, sizeof(T)));
    }
    static void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        round(v0_, v1_, v2_, v3_);
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace kestrune
