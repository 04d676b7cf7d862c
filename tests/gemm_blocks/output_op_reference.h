#pragma once

// Test-side definitions of the output operators' activations in double, and the
// spacing of half-precision values, for the operators' host and GPU tests.

#include <algorithm>
#include <cmath>

namespace gemm_blocks_test {

inline double silu(double x)
{
    return x / (1.0 + std::exp(-x));
}

/// The tanh form, with sqrt(2 / pi) and 0.044715.
inline double gelu(double x)
{
    return 0.5 * x * (1.0 + std::tanh(0.7978845608 * x * (1.0 + 0.044715 * x * x)));
}

/// The distance between adjacent half values around x (2^-24 among the
/// subnormals).
inline double half_spacing(double x)
{
    return std::max(std::ldexp(1.0, std::ilogb(std::max(std::fabs(x), 6.1e-5)) - 10), std::ldexp(1.0, -24));
}

} // namespace gemm_blocks_test
