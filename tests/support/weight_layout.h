#pragma once

// The preprocessed weight layout from its index formulas alone: where element
// (k, n) of a K x N quantized matrix lies for a compute capability, and how its
// stored (biased) code reads back as a signed value. Independent of the
// library's preprocessing, which the tests check against it.

#include "cutlass_kernels/cutlass_preprocessors.h"

#include <cstddef>
#include <cstdint>

namespace weight_layout {

using marrowcore::QuantType;

inline bool is_turing_to_ada(int sm)
{
    return sm >= 75 && sm < 90;
}

// Element index (byte for Int8, nibble for PackedInt4) of (k, n).
inline size_t element_index(size_t k, size_t n, size_t K, size_t N, QuantType quant, int sm)
{
    if (is_turing_to_ada(sm))
    {
        size_t const t = k % 64;
        if (quant == QuantType::Int8)
        {
            return 2 * K * (n / 2) + 128 * (k / 64) + 64 * (n % 2) + 16 * (t / 16) + 2 * (t % 8) + (t % 16) / 8;
        }
        return 4 * K * (n / 4) + 256 * (k / 64) + 64 * (n % 4) + 32 * (t / 32) + 4 * (t % 8) + (t % 32) / 8;
    }
    size_t const f = k * N + n;
    if (quant == QuantType::Int8)
    {
        return 4 * (f / 4) + 2 * (f % 2) + (f % 4) / 2;
    }
    return 8 * (f / 8) + 4 * (f % 2) + (f % 8) / 2;
}

// Stored (biased) element i of the bytes of a buffer.
inline unsigned stored_at(uint8_t const* bytes, size_t i, QuantType quant)
{
    if (quant == QuantType::Int8)
    {
        return bytes[i];
    }
    return (bytes[i / 2] >> (4 * (i % 2))) & 0xFu;
}

// The signed value of a stored element.
inline int signed_value(unsigned stored, QuantType quant)
{
    return quant == QuantType::Int8 ? static_cast<int>(stored) - 128 : static_cast<int>(stored) - 8;
}

} // namespace weight_layout
