#pragma once

// Operands of the mixed-type GEMM tests on a real GPU: device buffers, and one
// problem's random activations and quantized weights with per-column scales,
// preprocessed for the device, with the float product that the kernels compute
// before their epilogue.

#include "cutlass/numeric_types.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace marrow_test {

template <typename T>
struct DeviceBuffer
{
    T* ptr = nullptr;
    size_t count = 0;

    explicit DeviceBuffer(size_t n)
        : count(n)
    {
        void* memory = nullptr;
        if (cudaMalloc(&memory, std::max<size_t>(n, 1) * sizeof(T)) == cudaSuccess)
        {
            ptr = static_cast<T*>(memory);
        }
    }

    ~DeviceBuffer()
    {
        cudaFree(ptr);
    }

    DeviceBuffer(DeviceBuffer const&) = delete;
    DeviceBuffer& operator=(DeviceBuffer const&) = delete;

    void upload(std::vector<T> const& host)
    {
        ASSERT_EQ(cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }

    std::vector<T> download() const
    {
        std::vector<T> host(count);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

// What the operands hold.
enum class OperandValues
{
    Random,   // A uniform in [-1, 1), q over the whole width, scales up to 1 / 2^(bits - 1) in magnitude
    Integers, // A 0 or 1, q from 0 up, scales 1: every product and every float sum is an
              // exact integer (below 2^24), whatever the order of summation
};

// A (m x k), signed quantized weights q (k x n) and scales (n) drawn in that
// order from one generator, and the weights preprocessed for sm_version. `rng`
// continues after them for a test's further values.
struct MixedGemmOperands
{
    using half_t = cutlass::half_t;

    int m, n, k, weight_bits;
    std::mt19937 rng;
    std::vector<int8_t> q;  // k x n, row-major
    std::vector<half_t> scales;
    std::vector<half_t> A;  // m x k, row-major
    std::vector<uint8_t> weights;
    std::vector<float> a_values; // A as float
    std::vector<float> w_by_column; // n x k: the half_t-rounded dequantized weights, one column after another

    MixedGemmOperands(int m_, int n_, int k_, int bits, int sm_version, uint32_t seed,
        OperandValues values = OperandValues::Random)
        : m(m_)
        , n(n_)
        , k(k_)
        , weight_bits(bits)
        , rng(seed)
    {
        bool const integers = values == OperandValues::Integers;
        int const qmax = bits == 8 ? 127 : 7;
        std::uniform_int_distribution<int> qdist(integers ? 0 : -qmax - 1, qmax);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        q.resize(size_t(k) * n);
        for (auto& v : q)
        {
            v = static_cast<int8_t>(qdist(rng));
        }
        scales.resize(n);
        for (auto& s : scales)
        {
            s = integers ? half_t(1.0f) : half_t(unit(rng) / float(qmax + 1));
        }
        A = random_halves(size_t(m) * k);
        if (integers)
        {
            for (auto& a : A)
            {
                a = half_t(float(a) < 0.0f ? 0.0f : 1.0f);
            }
        }

        // Packed form: two values per byte for 4-bit weights, the even one low.
        std::vector<int8_t> packed;
        if (bits == 8)
        {
            packed = q;
        }
        else
        {
            packed.resize(q.size() / 2);
            for (size_t i = 0; i < packed.size(); ++i)
            {
                packed[i] = static_cast<int8_t>((q[2 * i] & 0x0F) | ((q[2 * i + 1] & 0x0F) << 4));
            }
        }
        std::vector<int8_t> out(packed.size());
        marrowcore::preprocess_weights_for_mixed_gemm(out.data(), packed.data(), {size_t(k), size_t(n)},
            bits == 8 ? marrowcore::QuantType::Int8 : marrowcore::QuantType::PackedInt4, sm_version);
        weights.assign(out.begin(), out.end());

        a_values.assign(A.begin(), A.end());
        w_by_column.resize(q.size());
        for (int kk = 0; kk < k; ++kk)
        {
            for (int j = 0; j < n; ++j)
            {
                w_by_column[size_t(j) * k + kk] = float(half_t(float(q[size_t(kk) * n + j]) * float(scales[j])));
            }
        }
    }

    // `count` values uniform in [-1, 1), rounded to half.
    std::vector<half_t> random_halves(size_t count)
    {
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<half_t> values(count);
        for (auto& v : values)
        {
            v = half_t(unit(rng));
        }
        return values;
    }

    // Sum of A times the half_t-rounded dequantized weight over rows begin to end - 1 of B.
    double partial_product(int i, int j, int begin, int end) const
    {
        float const* a = a_values.data() + size_t(i) * k;
        float const* w = w_by_column.data() + size_t(j) * k;
        double acc = 0.0;
        for (int kk = begin; kk < end; ++kk)
        {
            acc += double(a[kk]) * double(w[kk]);
        }
        return acc;
    }

    // The same over all of K, in float.
    float product(int i, int j) const
    {
        return float(partial_product(i, j, 0, k));
    }
};

} // namespace marrow_test
