#pragma once

// Word-level building blocks of the batched GEMV: byte permute, three-input
// logic, paired half-precision arithmetic and the conversion of stored weight
// codes to half precision. A "half2 word" is a 32-bit word holding two IEEE
// half-precision values, the first (even row) in its low 16 bits.
//
// On the device each function is the instruction itself. On the host it is an
// exact emulation (integer emulation of permute and logic, correctly rounded
// half arithmetic), so the same source can be checked bit for bit on the host.

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>

#if !defined(__CUDA_ARCH__)
#include <cmath>
#endif

#define LARKSPIRE_HD __host__ __device__ __forceinline__

namespace larkspire::kernels::gemv {

// ---------------------------------------------------------------------------
// Exact host half-precision arithmetic.
// ---------------------------------------------------------------------------
#if !defined(__CUDA_ARCH__)
namespace host {

inline double half_to_double(uint16_t h)
{
    int const exponent = (h >> 10) & 0x1F;
    int const mantissa = h & 0x3FF;
    double value;
    if (exponent == 0x1F)
    {
        value = mantissa ? std::nan("") : HUGE_VAL;
    }
    else if (exponent == 0)
    {
        value = std::ldexp(mantissa, -24);
    }
    else
    {
        value = std::ldexp(mantissa + 1024, exponent - 25);
    }
    return (h & 0x8000) ? -value : value;
}

// Rounds hi + lo to half precision, to nearest with ties to even, where hi is
// the double nearest to hi + lo and lo the (exact) remainder.
inline uint16_t round_to_half(double hi, double lo = 0.0)
{
    if (std::isnan(hi))
    {
        return 0x7FFF;
    }
    uint16_t const sign = std::signbit(hi) ? 0x8000 : 0;
    double const magnitude = std::fabs(hi);
    double const toward_larger = sign ? -lo : lo;
    if (std::isinf(magnitude) || magnitude >= 65520.0)
    {
        // 65520 is the midpoint between the largest half and 2^16: ties go to the even 2^16.
        return (magnitude > 65520.0 || toward_larger >= 0.0) ? static_cast<uint16_t>(sign | 0x7C00)
                                                             : static_cast<uint16_t>(sign | 0x7BFF);
    }
    if (magnitude == 0.0)
    {
        return sign; // hi is the nearest double, so the sum is exactly zero
    }
    int exponent = 0;
    std::frexp(magnitude, &exponent); // magnitude = f * 2^exponent, f in [0.5, 1)
    int const unbiased = exponent - 1;
    int const quantum_exponent = unbiased < -14 ? -24 : unbiased - 10;
    double const scaled = std::ldexp(magnitude, -quantum_exponent); // exact: below 2^11
    double const whole = std::floor(scaled);
    double const fraction = scaled - whole; // exact
    uint32_t units = static_cast<uint32_t>(whole);
    bool up = fraction > 0.5;
    if (fraction == 0.5)
    {
        up = toward_larger > 0.0 || (toward_larger == 0.0 && (units & 1u));
    }
    units += up ? 1u : 0u;
    uint32_t bits;
    if (quantum_exponent == -24)
    {
        bits = units; // subnormal; 1024 units is the smallest normal, encoded the same way
    }
    else
    {
        uint32_t field = static_cast<uint32_t>(unbiased + 15);
        if (units == 2048)
        {
            units = 1024;
            ++field;
        }
        bits = field >= 31 ? 0x7C00u : ((field << 10) | (units - 1024));
    }
    return static_cast<uint16_t>(sign | bits);
}

inline uint16_t half_add(uint16_t a, uint16_t b)
{
    return round_to_half(half_to_double(a) + half_to_double(b)); // exact in double
}

inline uint16_t half_mul(uint16_t a, uint16_t b)
{
    return round_to_half(half_to_double(a) * half_to_double(b)); // exact in double
}

inline uint16_t half_fma(uint16_t a, uint16_t b, uint16_t c)
{
    double const product = half_to_double(a) * half_to_double(b); // exact in double
    double const addend = half_to_double(c);
    double const sum = product + addend;
    if (!std::isfinite(sum))
    {
        return round_to_half(sum);
    }
    // Error-free transformation: sum + error == product + addend exactly.
    double const b_virtual = sum - product;
    double const error = (product - (sum - b_virtual)) + (addend - b_virtual);
    return round_to_half(sum, error);
}

inline uint32_t pair(uint16_t lo, uint16_t hi)
{
    return static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
}

inline uint16_t low(uint32_t v)
{
    return static_cast<uint16_t>(v & 0xFFFFu);
}

inline uint16_t high(uint32_t v)
{
    return static_cast<uint16_t>(v >> 16);
}

} // namespace host
#endif

// ---------------------------------------------------------------------------
// Instructions.
// ---------------------------------------------------------------------------

// Byte permute: result byte i is byte (selector nibble i) & 7 of the eight
// bytes {b:a} (bytes 0-3 from a, 4-7 from b); with bit 3 of the nibble set, the
// sign of that byte replicated.
LARKSPIRE_HD uint32_t byte_perm(uint32_t a, uint32_t b, uint32_t selector)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("prmt.b32 %0, %1, %2, %3;" : "=r"(r) : "r"(a), "r"(b), "r"(selector));
    return r;
#else
    uint64_t const source = (static_cast<uint64_t>(b) << 32) | a;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint32_t const nibble = (selector >> (4 * i)) & 0xFu;
        uint32_t byte = static_cast<uint32_t>(source >> (8 * (nibble & 7u))) & 0xFFu;
        if (nibble & 8u)
        {
            byte = (byte & 0x80u) ? 0xFFu : 0u;
        }
        r |= byte << (8 * i);
    }
    return r;
#endif
}

// Three-input logic with the truth table Lut, indexed as (a << 2) | (b << 1) | c
// per bit (so a = 0xF0, b = 0xCC, c = 0xAA give the table of an expression).
template <uint8_t Lut>
LARKSPIRE_HD uint32_t lop3(uint32_t a, uint32_t b, uint32_t c)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("lop3.b32 %0, %1, %2, %3, %4;" : "=r"(r) : "r"(a), "r"(b), "r"(c), "n"(Lut));
    return r;
#else
    uint32_t r = 0;
    for (int i = 0; i < 8; ++i)
    {
        if ((Lut >> i) & 1)
        {
            r |= ((i & 4) ? a : ~a) & ((i & 2) ? b : ~b) & ((i & 1) ? c : ~c);
        }
    }
    return r;
#endif
}

// Paired half-precision arithmetic, rounded to nearest even; the explicit
// rounding mode also keeps the compiler from fusing a multiply and an add.
LARKSPIRE_HD uint32_t hadd2(uint32_t a, uint32_t b)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("add.rn.f16x2 %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));
    return r;
#else
    return host::pair(host::half_add(host::low(a), host::low(b)), host::half_add(host::high(a), host::high(b)));
#endif
}

LARKSPIRE_HD uint32_t hmul2(uint32_t a, uint32_t b)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("mul.rn.f16x2 %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));
    return r;
#else
    return host::pair(host::half_mul(host::low(a), host::low(b)), host::half_mul(host::high(a), host::high(b)));
#endif
}

// a * b + c with one rounding per half.
LARKSPIRE_HD uint32_t hfma2(uint32_t a, uint32_t b, uint32_t c)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("fma.rn.f16x2 %0, %1, %2, %3;" : "=r"(r) : "r"(a), "r"(b), "r"(c));
    return r;
#else
    return host::pair(host::half_fma(host::low(a), host::low(b), host::low(c)),
        host::half_fma(host::high(a), host::high(b), host::high(c)));
#endif
}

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
// r + 25 of one column; out[p] receives q of (r + 8p, r + 8p + 1) as a half2 word.
LARKSPIRE_HD void convert_int4_word(uint32_t v, uint32_t (&out)[4])
{
    uint32_t const shifted = v >> 8;
    out[0] = hadd2(lop3<constants::kAndOr>(v, constants::kNibbleLow, constants::k1024), constants::kMinus1032);
    out[1] = hfma2(lop3<constants::kAndOr>(v, constants::kNibbleHigh, constants::k1024), constants::kOneSixteenth,
        constants::kMinus72);
    out[2] = hadd2(lop3<constants::kAndOr>(shifted, constants::kNibbleLow, constants::k1024), constants::kMinus1032);
    out[3] = hfma2(lop3<constants::kAndOr>(shifted, constants::kNibbleHigh, constants::k1024),
        constants::kOneSixteenth, constants::kMinus72);
}

} // namespace larkspire::kernels::gemv
