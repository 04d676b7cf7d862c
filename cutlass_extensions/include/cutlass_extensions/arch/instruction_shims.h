#pragma once

// Word-level instructions shared by the batched GEMV and the mixed-type GEMM:
// byte permute, three-input logic and paired half-precision arithmetic. A
// "half2 word" is a 32-bit word holding two IEEE half-precision values, the
// first in its low 16 bits.
//
// On the device each function is the instruction itself. On the host it is an
// exact emulation (integer emulation of permute and logic, correctly rounded
// half arithmetic), so the same source can be checked bit for bit on the host.
// This header depends on no CUTLASS header.

#include <cuda_runtime_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#define LARKSPIRE_HD __host__ __device__ __forceinline__

namespace larkspire::arch {

// ---------------------------------------------------------------------------
// Exact host half-precision arithmetic (declared in every compilation pass,
// used only by host code).
// ---------------------------------------------------------------------------
namespace host {

inline double double_from_bits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    return d;
}

inline double half_to_double(uint16_t h)
{
    uint64_t const exponent = (h >> 10) & 0x1F;
    uint64_t const mantissa = h & 0x3FF;
    double value;
    if (exponent == 0x1F)
    {
        value = mantissa ? std::nan("") : HUGE_VAL;
    }
    else if (exponent == 0)
    {
        value = double(mantissa) * 0x1p-24; // exact
    }
    else
    {
        value = double_from_bits(((exponent - 15 + 1023) << 52) | (mantissa << 42));
    }
    return (h & 0x8000) ? -value : value;
}

// Rounds hi + lo to half precision, to nearest with ties to even, where hi is
// the double nearest to hi + lo and lo the (exact) remainder. NaN becomes the
// canonical 0x7FFF.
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
    uint64_t magnitude_bits;
    std::memcpy(&magnitude_bits, &magnitude, sizeof(magnitude_bits));
    // magnitude = f * 2^unbiased, f in [1, 2) (a double subnormal counts as
    // below every half quantum, which is all that matters here).
    int const unbiased = static_cast<int>(magnitude_bits >> 52) - 1023;
    int const quantum_exponent = unbiased < -14 ? -24 : unbiased - 10;
    // Exact: a power of two, and the result is below 2^11.
    double const scaled = magnitude * double_from_bits(static_cast<uint64_t>(1023 - quantum_exponent) << 52);
    double const whole = static_cast<double>(static_cast<uint32_t>(scaled));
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

inline uint16_t half_sub(uint16_t a, uint16_t b)
{
    return round_to_half(half_to_double(a) - half_to_double(b)); // exact in double
}

inline uint16_t half_mul(uint16_t a, uint16_t b)
{
    return round_to_half(half_to_double(a) * half_to_double(b)); // exact in double
}

// a * b + c with one rounding.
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

// ---------------------------------------------------------------------------
// Instructions.
// ---------------------------------------------------------------------------

// Byte permute (prmt.b32, default mode): result byte i is byte (selector nibble
// i) & 7 of the eight bytes {b:a} (bytes 0-3 from a, 4-7 from b); with bit 3 of
// the nibble set, the sign of that byte replicated.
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

// Three-input logic (lop3.b32) with the truth table Lut, indexed as
// (a << 2) | (b << 1) | c per bit (so a = 0xF0, b = 0xCC, c = 0xAA give the
// table of an expression: 0xEA is (a & b) | c).
template <int Lut>
LARKSPIRE_HD uint32_t lop3(uint32_t a, uint32_t b, uint32_t c)
{
    static_assert(Lut >= 0 && Lut < 256, "lop3 truth table is 8 bits");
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

LARKSPIRE_HD uint32_t hsub2(uint32_t a, uint32_t b)
{
#if defined(__CUDA_ARCH__)
    uint32_t r;
    asm("sub.rn.f16x2 %0, %1, %2;" : "=r"(r) : "r"(a), "r"(b));
    return r;
#else
    return host::pair(host::half_sub(host::low(a), host::low(b)), host::half_sub(host::high(a), host::high(b)));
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

} // namespace larkspire::arch
