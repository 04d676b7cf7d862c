#pragma once

// One mixed-type GEMM problem for the GPU tests: the operands with a bias, the
// host reference of every epilogue, the operands on the device, and the
// comparison of a kernel's output with the reference.

#include "mixed_gemm_instances.h"

#include "support/mixed_gemm_operands.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace mixed_gemm_test {

// One problem: operands on the host, preprocessed weights, bias and the reference.
struct Problem : marrow_test::MixedGemmOperands
{
    std::vector<half_t> bias; // bias_rows x n

    Problem(int m_, int n_, int k_, int bits, int bias_rows, int sm_version, uint32_t seed)
        : MixedGemmOperands(m_, n_, k_, bits, sm_version, seed)
        , bias(random_halves(size_t(bias_rows) * n_))
    {
    }

    static float activate(float v, Epilogue e)
    {
        switch (e)
        {
        case Epilogue::BiasReLU: return std::max(v, 0.0f);
        case Epilogue::BiasSilu: return v / (1.0f + std::exp(-v));
        case Epilogue::BiasGelu:
            return 0.5f * v * (1.0f + std::tanh(0.7978845608f * v * (1.0f + 0.044715f * v * v)));
        default: return v;
        }
    }

    float expected(int i, int j, Epilogue e, int bias_stride) const
    {
        float const acc = product(i, j);
        if (e == Epilogue::NoBias)
        {
            return acc;
        }
        return activate(acc + float(bias[size_t(i) * bias_stride + j]), e);
    }
};

// A problem's operands uploaded to the device, and room for its output, filled
// with NaN.
struct DeviceOperands
{
    marrow_test::DeviceBuffer<half_t> A;
    marrow_test::DeviceBuffer<uint8_t> B;
    marrow_test::DeviceBuffer<half_t> scales;
    marrow_test::DeviceBuffer<half_t> bias;
    marrow_test::DeviceBuffer<half_t> C;

    explicit DeviceOperands(Problem const& p)
        : A(p.A.size())
        , B(p.weights.size())
        , scales(p.scales.size())
        , bias(p.bias.size())
        , C(size_t(p.m) * p.n)
    {
        A.upload(p.A);
        B.upload(p.weights);
        scales.upload(p.scales);
        bias.upload(p.bias);
        cudaMemset(C.ptr, 0xFF, C.count * sizeof(half_t));
    }
};

// Every element of `out` within 1e-2 + 4e-3 |reference|; reports at most five.
inline void expect_close(Problem const& p, std::vector<half_t> const& out, Epilogue e, int bias_stride,
    std::string const& what)
{
    int bad = 0;
    for (int i = 0; i < p.m && bad < 5; ++i)
    {
        for (int j = 0; j < p.n && bad < 5; ++j)
        {
            float const want = p.expected(i, j, e, bias_stride);
            float const got = float(out[size_t(i) * p.n + j]);
            float const tolerance = 1e-2f + 4e-3f * std::fabs(want);
            if (!(std::fabs(got - want) <= tolerance))
            {
                ++bad;
                ADD_FAILURE() << what << ": D[" << i << "][" << j << "] = " << got << ", expected " << want;
            }
        }
    }
}

} // namespace mixed_gemm_test
