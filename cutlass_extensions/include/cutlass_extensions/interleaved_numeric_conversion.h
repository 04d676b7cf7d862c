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
// Every instruction goes through a shim of arch/instruction_shims.h: inline PTX
// in device code and an exact emulation in host code, so the same converter
// source is checked bit for bit on the host.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/half.h"
#include "cutlass/integer_subbyte.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/arch/instruction_shims.h"

#include <cstdint>

namespace cutlass {
namespace arch {
namespace shim {

using ::larkspire::arch::byte_perm;
using ::larkspire::arch::hfma2;
using ::larkspire::arch::hmul2;
using ::larkspire::arch::hsub2;
using ::larkspire::arch::lop3;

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
            out[2 * w + 0] = arch::shim::hsub2(lo, kBias);
            out[2 * w + 1] = arch::shim::hsub2(hi, kBias);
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
            out[4 * w + 0] = arch::shim::hsub2(p0, kBiasLow);                    // e0, e1
            out[4 * w + 1] = arch::shim::hfma2(p1, kOneSixteenth, kBiasHigh);    // e2, e3
            out[4 * w + 2] = arch::shim::hsub2(p2, kBiasLow);                    // e4, e5
            out[4 * w + 3] = arch::shim::hfma2(p3, kOneSixteenth, kBiasHigh);    // e6, e7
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
