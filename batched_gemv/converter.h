#pragma once

// Word-level building blocks of the batched GEMV: the shared instructions
// (byte permute, three-input logic, paired half-precision arithmetic), half <->
// single precision, and the conversion of stored weight codes to half
// precision. A "half2 word" is a 32-bit word holding two IEEE half-precision
// values, the first (even row) in its low 16 bits.
//
// On the device each function is the instruction itself. On the host it is an
// exact emulation, so the same source can be checked bit for bit on the host.

#include "cutlass_extensions/arch/instruction_shims.h"

#include <cstdint>
#include <cstring>

namespace larkspire::kernels::gemv {

namespace host = ::larkspire::arch::host;
using ::larkspire::arch::byte_perm;
using ::larkspire::arch::hadd2;
using ::larkspire::arch::hfma2;
using ::larkspire::arch::hmul2;
using ::larkspire::arch::lop3;

// Half to single precision (exact) and single to half precision (rounded to
// nearest even).
LARKSPIRE_HD float half_to_float(uint16_t h)
{
#if defined(__CUDA_ARCH__)
    float r;
    asm("cvt.f32.f16 %0, %1;" : "=f"(r) : "h"(h));
    return r;
#else
    return static_cast<float>(host::half_to_double(h));
#endif
}

LARKSPIRE_HD uint16_t float_to_half(float x)
{
#if defined(__CUDA_ARCH__)
    uint16_t r;
    asm("cvt.rn.f16.f32 %0, %1;" : "=h"(r) : "f"(x));
    return r;
#else
    return host::round_to_half(static_cast<double>(x));
#endif
}

// Single-precision add, rounded to nearest even and never fused.
LARKSPIRE_HD float fadd(float a, float b)
{
#if defined(__CUDA_ARCH__)
    return __fadd_rn(a, b);
#else
    return a + b;
#endif
}

// Both halves of a word set to one half value.
LARKSPIRE_HD uint32_t broadcast_half(uint16_t h)
{
    return static_cast<uint32_t>(h) * 0x00010001u;
}

// ---------------------------------------------------------------------------
// Weight codes to half precision.
// ---------------------------------------------------------------------------
namespace constants {
constexpr uint32_t kExponentFiller = 0x64646464u; // bytes 0x64: half 0x64XX is 1024 + XX
constexpr uint32_t kMinus1152 = 0xE480E480u;      // 1024 + 128: removes the filler and the 8-bit bias
constexpr uint32_t kNibbleLow = 0x000F000Fu;
constexpr uint32_t kNibbleHigh = 0x00F000F0u;
constexpr uint32_t k1024 = 0x64006400u;
constexpr uint32_t kMinus1032 = 0xE408E408u;      // 1024 + 8: removes the filler and the 4-bit bias
constexpr uint32_t kOneSixteenth = 0x2C002C00u;
constexpr uint32_t kMinus72 = 0xD480D480u;        // 1024 / 16 + 8
constexpr uint8_t kAndOr = (0xF0 & 0xCC) | 0xAA;  // (a & b) | c
} // namespace constants

// One 32-bit word of 8-bit codes (u = q + 128). Its bytes hold, in order, the
// rows r, r + 8, r + 1, r + 9 of one column; out[0] receives q of (r, r + 1) and
// out[1] q of (r + 8, r + 9), each as a half2 word.
LARKSPIRE_HD void convert_int8_word(uint32_t v, uint32_t (&out)[2])
{
    out[0] = hadd2(byte_perm(v, constants::kExponentFiller, 0x5250u), constants::kMinus1152);
    out[1] = hadd2(byte_perm(v, constants::kExponentFiller, 0x5351u), constants::kMinus1152);
}

// One 32-bit word of 4-bit codes (u = q + 8). Its nibbles, from the least
// significant, hold the rows r, r + 8, r + 16, r + 24, r + 1, r + 9, r + 17,
// r + 25 of one column; part p is q of (r + 8p, r + 8p + 1) as a half2 word.
LARKSPIRE_HD uint32_t convert_int4_pair(uint32_t v, int part)
{
    uint32_t const source = part < 2 ? v : v >> 8;
    return part % 2 == 0
        ? hadd2(lop3<constants::kAndOr>(source, constants::kNibbleLow, constants::k1024), constants::kMinus1032)
        : hfma2(lop3<constants::kAndOr>(source, constants::kNibbleHigh, constants::k1024), constants::kOneSixteenth,
            constants::kMinus72);
}

LARKSPIRE_HD void convert_int4_word(uint32_t v, uint32_t (&out)[4])
{
#pragma unroll
    for (int part = 0; part < 4; ++part)
    {
        out[part] = convert_int4_pair(v, part);
    }
}

} // namespace larkspire::kernels::gemv
