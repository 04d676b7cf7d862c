#pragma once

// Conversion of the biased, interleaved weight codes of the preprocessed weight
// tensor to half precision, by exponent-bit arithmetic on half pairs.
//
// Encoding of one 32-bit word (elements e0, e1, ... in their logical order):
//   8-bit codes c = q + 128: bytes 0..3 hold e0, e2, e1, e3.
//   4-bit codes c = q + 8:   nibbles 0..7 hold e0, e2, e4, e6, e1, e3, e5, e7.
// The converters return q(e0), q(e1), ... as half values; a word of 8-bit codes
// yields 4 values, a word of 4-bit codes 8 values, and word w of an array gives
// result elements V*w .. V*w + V - 1.
//
// Every instruction goes through a shim below: inline PTX in device code and an
// exact emulation in host code, so the same converter source is checked bit for
// bit on the host.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/half.h"
#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

#include <cstdint>

namespace cutlass {
namespace arch {
namespace shim {

/// prmt.b32 in its default mode: byte i of the result is byte (selector nibble i
/// & 7) of the 8-byte value {b, a}; a selector nibble with bit 3 set replicates
/// the sign bit of that byte.
CUTLASS_HOST_DEVICE
uint32_t byte_perm(uint32_t a, uint32_t b, uint32_t selector)
{
#if defined(__CUDA_ARCH__)
    uint32_t d;
    asm("prmt.b32 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "r"(selector));
    return d;
#else
    uint64_t const bytes = (uint64_t(b) << 32) | a;
    uint32_t d = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint32_t const sel = (selector >> (4 * i)) & 0xFu;
        uint32_t byte = uint32_t(bytes >> (8 * (sel & 7u))) & 0xFFu;
        if (sel & 8u)
        {
            byte = (byte & 0x80u) ? 0xFFu : 0x00u;
        }
        d |= byte << (8 * i);
    }
    return d;
#endif
}

/// lop3.b32 with the truth table `Lut` (bit (4a + 2b + c) of Lut is the result
/// for input bits a, b, c): for example 0xEA is (a & b) | c.
template <int Lut>
CUTLASS_HOST_DEVICE uint32_t lop3(uint32_t a, uint32_t b, uint32_t c)
{
    static_assert(Lut >= 0 && Lut < 256, "lop3 truth table is 8 bits");
#if defined(__CUDA_ARCH__)
    uint32_t d;
    asm("lop3.b32 %0, %1, %2, %3, %4;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c), "n"(Lut));
    return d;
#else
    uint32_t d = 0;
    for (int i = 0; i < 8; ++i)
    {
        if (Lut & (1 << i))
        {
            d |= ((i & 4) ? a : ~a) & ((i & 2) ? b : ~b) & ((i & 1) ? c : ~c);
        }
    }
    return d;
#endif
}

// Host emulation (declared in every compilation pass, used only by host code).
namespace host {

/// Exact a * b + c on IEEE half bit patterns with one rounding to nearest, ties
/// to even, subnormals kept and the canonical NaN 0x7FFF: the result of the
/// device's fma.rn.f16.
inline uint16_t half_fma_rn(uint16_t a, uint16_t b, uint16_t c)
{
    auto is_nan = [](uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0; };
    auto is_inf = [](uint16_t h) { return (h & 0x7FFFu) == 0x7C00u; };
    auto is_zero = [](uint16_t h) { return (h & 0x7FFFu) == 0; };
    uint16_t const kNaN = 0x7FFF;

    bool const sp = ((a ^ b) & 0x8000u) != 0;
    bool const sc = (c & 0x8000u) != 0;
    if (is_nan(a) || is_nan(b) || is_nan(c))
    {
        return kNaN;
    }
    bool const prod_inf = is_inf(a) || is_inf(b);
    if (prod_inf && (is_zero(a) || is_zero(b)))
    {
        return kNaN;
    }
    if (prod_inf)
    {
        if (is_inf(c) && sc != sp)
        {
            return kNaN;
        }
        return uint16_t(sp ? 0xFC00u : 0x7C00u);
    }
    if (is_inf(c))
    {
        return c;
    }

    // value = m * 2^e, e >= -24; everything below is counted in units of 2^-48.
    auto decode = [](uint16_t h, uint32_t& m, int& e) {
        uint32_t const field = (h >> 10) & 0x1Fu;
        uint32_t const frac = h & 0x3FFu;
        m = field ? (frac | 0x400u) : frac;
        e = field ? int(field) - 25 : -24;
    };
    uint32_t ma, mb, mc;
    int ea, eb, ec;
    decode(a, ma, ea);
    decode(b, mb, eb);
    decode(c, mc, ec);
    using u128 = unsigned __int128;
    u128 const p = u128(uint64_t(ma) * mb) << (ea + eb + 48); // < 2^80
    u128 const q = u128(mc) << (ec + 48);                      // < 2^64

    bool negative;
    u128 mag;
    if (sp == sc)
    {
        mag = p + q;
        negative = sp;
    }
    else if (p >= q)
    {
        mag = p - q;
        negative = sp;
    }
    else
    {
        mag = q - p;
        negative = sc;
    }
    if (mag == 0)
    {
        // An exact zero keeps the sign only when both addends are zeros of that sign.
        bool const neg_zero = (p == 0 && q == 0) ? (sp && sc) : false;
        return uint16_t(neg_zero ? 0x8000u : 0u);
    }

    int msb = 127;
    while (((mag >> msb) & 1) == 0)
    {
        --msb;
    }
    // Quantum of the result: 11 significant bits, but never below 2^-24.
    int const shift = msb - 10 > 24 ? msb - 10 : 24;
    u128 r = mag >> shift;
    u128 const rest = mag - (r << shift);
    u128 const halfway = u128(1) << (shift - 1);
    if (rest > halfway || (rest == halfway && (r & 1)))
    {
        ++r;
    }
    int e2 = shift - 48; // value = r * 2^e2
    if (r >= 2048)
    {
        r >>= 1;
        ++e2;
    }
    uint32_t bits;
    if (r < 1024)
    {
        bits = uint32_t(r); // subnormal (e2 == -24), or zero after rounding
    }
    else
    {
        int const field = e2 + 25;
        bits = field >= 31 ? 0x7C00u : ((uint32_t(field) << 10) | (uint32_t(r) & 0x3FFu));
    }
    return uint16_t(bits | (negative ? 0x8000u : 0u));
}

inline uint32_t half2_apply(uint32_t a, uint32_t b, uint32_t c, uint16_t (*op)(uint16_t, uint16_t, uint16_t))
{
    uint32_t const lo = op(uint16_t(a), uint16_t(b), uint16_t(c));
    uint32_t const hi = op(uint16_t(a >> 16), uint16_t(b >> 16), uint16_t(c >> 16));
    return lo | (hi << 16);
}

} // namespace host

/// fma.rn.f16x2: a * b + c on both half lanes of the registers.
CUTLASS_HOST_DEVICE
uint32_t half2_fma(uint32_t a, uint32_t b, uint32_t c)
{
#if defined(__CUDA_ARCH__)
    uint32_t d;
    asm("fma.rn.f16x2 %0, %1, %2, %3;\n" : "=r"(d) : "r"(a), "r"(b), "r"(c));
    return d;
#else
    return host::half2_apply(a, b, c, host::half_fma_rn);
#endif
}

/// sub.rn.f16x2: a - b on both half lanes.
CUTLASS_HOST_DEVICE
uint32_t half2_sub(uint32_t a, uint32_t b)
{
#if defined(__CUDA_ARCH__)
    uint32_t d;
    asm("sub.rn.f16x2 %0, %1, %2;\n" : "=r"(d) : "r"(a), "r"(b));
    return d;
#else
    // a - b == a * 1 + (-b), rounded once
    return host::half2_apply(a, 0x3C003C00u, b ^ 0x80008000u, host::half_fma_rn);
#endif
}

/// mul.rn.f16x2: a * b on both half lanes.
CUTLASS_HOST_DEVICE
uint32_t half2_mul(uint32_t a, uint32_t b)
{
#if defined(__CUDA_ARCH__)
    uint32_t d;
    asm("mul.rn.f16x2 %0, %1, %2;\n" : "=r"(d) : "r"(a), "r"(b));
    return d;
#else
    // a * b + (-0) keeps the sign of a zero product
    return host::half2_apply(a, b, 0x80008000u, host::half_fma_rn);
#endif
}

} // namespace shim
} // namespace arch

/// Converts ElementCount biased, interleaved weight codes to half precision.
/// Instances: unsigned char codes (ElementCount a multiple of 4) and
/// integer_subbyte<4, false> codes (ElementCount a multiple of 8).
template <typename T, typename S, int N>
struct FastInterleavedAndBiasedNumericArrayConverter;

/// 8-bit codes.
template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N>
{
    static_assert(N % 4 == 0, "8-bit codes are converted in whole 32-bit words of 4 codes");

    using result_type = Array<half_t, N>;
    using source_type = Array<uint8_t, N>;

    static int const kWords = N / 4;

    CUTLASS_HOST_DEVICE
    static result_type convert(source_type const& source)
    {
        result_type result;
        uint32_t* out = reinterpret_cast<uint32_t*>(&result);
        uint32_t const* in = reinterpret_cast<uint32_t const*>(&source);

        // A half whose high byte is 0x64 and whose low byte is c is 1024 + c;
        // subtracting 1152 leaves c - 128.
        uint32_t const kExponentBytes = 0x64646464u;
        uint32_t const kSelectEven = 0x5250u; // {byte 0, byte 2} under 0x64
        uint32_t const kSelectOdd = 0x5351u;  // {byte 1, byte 3} under 0x64
        uint32_t const kBias = 0x64806480u;   // {1152, 1152}

        CUTLASS_PRAGMA_UNROLL
        for (int w = 0; w < kWords; ++w)
        {
            uint32_t const lo = arch::shim::byte_perm(in[w], kExponentBytes, kSelectEven);
            uint32_t const hi = arch::shim::byte_perm(in[w], kExponentBytes, kSelectOdd);
            out[2 * w + 0] = arch::shim::half2_sub(lo, kBias);
            out[2 * w + 1] = arch::shim::half2_sub(hi, kBias);
        }
        return result;
    }

    CUTLASS_HOST_DEVICE
    result_type operator()(source_type const& s) const
    {
        return convert(s);
    }
};

/// 4-bit codes.
template <int N>
struct FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, N>
{
    static_assert(N % 8 == 0, "4-bit codes are converted in whole 32-bit words of 8 codes");

    using result_type = Array<half_t, N>;
    using source_type = Array<uint4b_t, N>;

    static int const kWords = N / 8;

    CUTLASS_HOST_DEVICE
    static result_type convert(source_type const& source)
    {
        result_type result;
        uint32_t* out = reinterpret_cast<uint32_t*>(&result);
        uint32_t const* in = reinterpret_cast<uint32_t const*>(&source);

        // (word & mask) | 0x6400 per half: 1024 + x (low nibble) or 1024 + 16x
        // (second nibble); then x - 8 = (1024 + x) - 1032, and
        // x - 8 = (1024 + 16x) / 16 - 72.
        uint32_t const kLowNibbles = 0x000F000Fu;
        uint32_t const kHighNibbles = 0x00F000F0u;
        uint32_t const kExponent = 0x64006400u;
        uint32_t const kBiasLow = 0x64086408u;    // {1032, 1032}
        uint32_t const kOneSixteenth = 0x2C002C00u; // {1/16, 1/16}
        uint32_t const kBiasHigh = 0xD480D480u;   // {-72, -72}
        int const kAndOr = (0xF0 & 0xCC) | 0xAA;  // (a & b) | c

        CUTLASS_PRAGMA_UNROLL
        for (int w = 0; w < kWords; ++w)
        {
            uint32_t const word = in[w];
            uint32_t const shifted = word >> 8;
            uint32_t const p0 = arch::shim::lop3<kAndOr>(word, kLowNibbles, kExponent);
            uint32_t const p1 = arch::shim::lop3<kAndOr>(word, kHighNibbles, kExponent);
            uint32_t const p2 = arch::shim::lop3<kAndOr>(shifted, kLowNibbles, kExponent);
            uint32_t const p3 = arch::shim::lop3<kAndOr>(shifted, kHighNibbles, kExponent);
            out[4 * w + 0] = arch::shim::half2_sub(p0, kBiasLow);                    // e0, e1
            out[4 * w + 1] = arch::shim::half2_fma(p1, kOneSixteenth, kBiasHigh);    // e2, e3
            out[4 * w + 2] = arch::shim::half2_sub(p2, kBiasLow);                    // e4, e5
            out[4 * w + 3] = arch::shim::half2_fma(p3, kOneSixteenth, kBiasHigh);    // e6, e7
        }
        return result;
    }

    CUTLASS_HOST_DEVICE
    result_type operator()(source_type const& s) const
    {
        return convert(s);
    }
};

} // namespace cutlass
