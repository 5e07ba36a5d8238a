// CRC-16/CCITT as CHD keeps one for its map and each hunk: polynomial 0x1021, the most
// significant bit first, starting at 0xFFFF, with nothing added at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// Where the processor may multiply without carries (x86-64's PCLMULQDQ), the CRC is folded 64
// bytes a step rather than looked up a byte at a time; the build of plain references leaves it out.
#if defined(__x86_64__) && !defined(ISO_EXTENTS_PLAIN)
#include <immintrin.h>
#define ISO_EXTENTS_CRC16_CARRYLESS 1
#endif

namespace iso_extents {

namespace crc16_detail {

// tables[k][x]: what byte x adds when k zero bytes follow it. tables[0] is the plain table.
struct Tables {
    std::array<std::array<std::uint16_t, 256>, 8> entries{};
    constexpr Tables() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned crc = i << 8;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
            }
            entries[0][i] = static_cast<std::uint16_t>(crc);
        }
        for (std::size_t k = 1; k < 8; ++k) {
            for (unsigned i = 0; i < 256; ++i) {
                const std::uint16_t before = entries[k - 1][i];
                entries[k][i] = static_cast<std::uint16_t>(before << 8 ^ entries[0][before >> 8]);
            }
        }
    }
};
inline constexpr Tables tables;

// x^n modulo the polynomial x^16 + 0x1021: what shifting a message n bits further on adds to it.
constexpr std::uint64_t x_to_the(unsigned n) {
    std::uint32_t remainder = 1;
    for (unsigned i = 0; i < n; ++i) {
        remainder <<= 1;
        if ((remainder & 0x10000) != 0) {
            remainder ^= 0x11021;
        }
    }
    return remainder;
}

} // namespace crc16_detail

// The plain way, a byte at a time, from register `crc`: the reference for crc16.
inline std::uint16_t crc16_plain(std::span<const std::uint8_t> bytes, std::uint16_t crc = 0xFFFF) {
    const auto& table = crc16_detail::tables.entries[0];
    for (std::uint8_t byte : bytes) {
        crc = static_cast<std::uint16_t>(crc << 8 ^ table[(crc >> 8) ^ byte]);
    }
    return crc;
}

// Eight bytes a step, from register `crc`: the register goes into the first two bytes, and each
// byte's share, with the zero bytes after it in the step, comes from its own table; the eight
// shares make the new register.
inline std::uint16_t crc16_by_tables(std::span<const std::uint8_t> bytes,
                                     std::uint16_t crc = 0xFFFF) {
    const auto& t = crc16_detail::tables.entries;
    std::size_t i = 0;
    for (; bytes.size() - i >= 8; i += 8) {
        const std::uint8_t* b = bytes.data() + i;
        crc = static_cast<std::uint16_t>(t[7][b[0] ^ (crc >> 8)] ^ t[6][b[1] ^ (crc & 0xFF)] ^
                                         t[5][b[2]] ^ t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^
                                         t[1][b[6]] ^ t[0][b[7]]);
    }
    return crc16_plain(bytes.subspan(i), crc);
}

#ifdef ISO_EXTENTS_CRC16_CARRYLESS
namespace crc16_detail {

#define ISO_EXTENTS_CARRYLESS_TARGET __attribute__((target("pclmul,ssse3")))

// 16 bytes as a polynomial of degree below 128, the first byte's first bit its highest power.
ISO_EXTENTS_CARRYLESS_TARGET inline __m128i load_polynomial(const std::uint8_t* at) {
    const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), reversed);
}

// a·x^n + b, with the shifts of a's halves modulo the CRC's polynomial in `shifts` (x^(n+64) high,
// x^n low): the two products are of degree below 80, the sum below 128 again.
ISO_EXTENTS_CARRYLESS_TARGET inline __m128i fold(__m128i a, __m128i shifts, __m128i b) {
    return _mm_xor_si128(
        _mm_xor_si128(_mm_clmulepi64_si128(a, shifts, 0x11), _mm_clmulepi64_si128(a, shifts, 0x00)),
        b);
}

} // namespace crc16_detail

// The CRC is the message, a polynomial over GF(2), times x^16 modulo x^16 + 0x1021, and the
// starting register is the same as 0xFFFF added to the message's first two bytes. 16 bytes A and
// the 16 bytes B after them are A·x^128 + B, and as only the remainder counts, A·x^128 may become
// A's high half times (x^192 mod P) plus its low half times (x^128 mod P), two carry-less
// products of 64 by 16 bits: 128 bits stand for 256. Four such sums go side by side, 64 bytes
// apart (x^576 and x^512), and are folded into one at the end; the tables then finish its 16
// bytes, which have the message's remainder, and the bytes left after the last whole 16.
ISO_EXTENTS_CARRYLESS_TARGET inline std::uint16_t
crc16_carryless(std::span<const std::uint8_t> bytes) {
    using namespace crc16_detail;
    if (bytes.size() < 64) {
        return crc16_by_tables(bytes);
    }
    const __m128i by_16 = _mm_set_epi64x(static_cast<long long>(x_to_the(128 + 64)),
                                         static_cast<long long>(x_to_the(128)));
    const __m128i by_64 = _mm_set_epi64x(static_cast<long long>(x_to_the(512 + 64)),
                                         static_cast<long long>(x_to_the(512)));
    const std::uint8_t* b = bytes.data();
    __m128i a0 = _mm_xor_si128(load_polynomial(b), _mm_set_epi64x(0xFFFFLL << 48, 0));
    __m128i a1 = load_polynomial(b + 16);
    __m128i a2 = load_polynomial(b + 32);
    __m128i a3 = load_polynomial(b + 48);
    std::size_t i = 64;
    for (; bytes.size() - i >= 64; i += 64) {
        a0 = fold(a0, by_64, load_polynomial(b + i));
        a1 = fold(a1, by_64, load_polynomial(b + i + 16));
        a2 = fold(a2, by_64, load_polynomial(b + i + 32));
        a3 = fold(a3, by_64, load_polynomial(b + i + 48));
    }
    __m128i a = fold(fold(fold(a0, by_16, a1), by_16, a2), by_16, a3);
    for (; bytes.size() - i >= 16; i += 16) {
        a = fold(a, by_16, load_polynomial(b + i));
    }
    const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    std::array<std::uint8_t, 16> remainder;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(remainder.data()), _mm_shuffle_epi8(a, reversed));
    return crc16_by_tables(bytes.subspan(i), crc16_by_tables(remainder, 0));
}

#undef ISO_EXTENTS_CARRYLESS_TARGET
#endif

// The CRC of a hunk is most of the time a CHD's listing takes otherwise: folded where the
// processor can, by tables elsewhere. Built with ISO_EXTENTS_PLAIN, it is the plain way itself.
inline std::uint16_t crc16(std::span<const std::uint8_t> bytes) {
#if defined(ISO_EXTENTS_PLAIN)
    return crc16_plain(bytes);
#elif defined(ISO_EXTENTS_CRC16_CARRYLESS)
    static const bool carryless =
        __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
    return carryless ? crc16_carryless(bytes) : crc16_by_tables(bytes);
#else
    return crc16_by_tables(bytes);
#endif
}

} // namespace iso_extents
