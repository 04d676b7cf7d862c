#pragma once

// Activation functors of the library's output operators.
//
// GELU_taylor_fixed: gelu(x) = 0.5 x (1 + tanh(k0 x (1 + k1 x^2))) with
// k0 = 0.7978845608 (the float nearest to sqrt(2 / pi), bits 0x3F4C422A) and
// k1 = 0.044715 (bits 0x3D372713). In float, tanh is the hardware approximation
// (tanh.approx.f32) on compute capability 7.5 and later, tanhf on older devices
// and on the host.

#include "cutlass/array.h"
#include "cutlass/constants.h"
#include "cutlass/cutlass.h"
#include "cutlass/fast_math.h"
#include "cutlass/numeric_types.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename T>
struct GELU_taylor_fixed
{
    static const bool kIsHeavy = true;

    CUTLASS_HOST_DEVICE
    T operator()(T const& x) const
    {
        T const k0 = T(0.7978845608f);
        T const k1 = T(0.044715f);
        T const one = cutlass::constants::one<T>();
        T const half = cutlass::constants::half<T>();
        return T(half * x * (one + cutlass::fast_tanh(T(k0 * x * (one + k1 * x * x)))));
    }
};

template <typename T, int N>
struct GELU_taylor_fixed<Array<T, N>>
{
    static const bool kIsHeavy = true;

    CUTLASS_HOST_DEVICE
    Array<T, N> operator()(Array<T, N> const& x) const
    {
        GELU_taylor_fixed<T> gelu;
        Array<T, N> y;
        CUTLASS_PRAGMA_UNROLL
        for (int i = 0; i < N; ++i)
        {
            y[i] = gelu(x[i]);
        }
        return y;
    }
};

} // namespace thread
} // namespace epilogue
} // namespace cutlass
