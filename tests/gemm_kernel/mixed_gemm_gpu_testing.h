#pragma once

// Helpers of the mixed-type GEMM tests on a real GPU: one problem with its bias
// and reference, its operands on the device, the emulation of serial split-K's
// rounding, and a fixture that skips without a device of the right compute
// capability, runs one launcher instance and compares its output with the
// reference.

#include "mixed_gemm_instances.h"

#include "support/device_buffer.h"
#include "support/mixed_gemm_operands.h"
#include "utils/cuda_utils.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace mixed_gemm_test {

using marrow_test::DeviceBuffer;
using marrow_test::GuardedOutput;

// One problem: operands on the host, preprocessed weights, bias and the reference.
struct Problem : marrow_test::MixedGemmOperands
{
    std::vector<half_t> bias; // bias_rows x n

    Problem(int m_, int n_, int k_, int bits, int bias_rows, int sm_version, uint32_t seed,
        marrow_test::OperandValues values = marrow_test::OperandValues::Random)
        : MixedGemmOperands(m_, n_, k_, bits, sm_version, seed, values)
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

// Distance from a value to the next half-precision value of larger magnitude.
inline float half_step(float x)
{
    int exponent = 0;
    std::frexp(x, &exponent); // |x| < 2^exponent
    return std::max(std::ldexp(1.0f, exponent - 11), std::ldexp(1.0f, -24));
}

// Serial split-K of one output element, as the kernel's slices compute it:
// slice z sums its K range in float, adds the half-precision result of the
// slices before it (slice 0 the bias, once) and stores half; only the last
// slice applies the activation. `steps` receives the half steps of the
// intermediate results, where a rounding may go either way.
inline float split_k_emulation(std::vector<double> const& slice_sums, Epilogue e, float bias, float* steps)
{
    int const slices = static_cast<int>(slice_sums.size());
    float stored = 0.0f;
    *steps = 0.0f;
    for (int z = 0; z < slices; ++z)
    {
        float const source = z == 0 ? (e == Epilogue::NoBias ? 0.0f : bias) : stored;
        float const v = float(slice_sums[z]) + source;
        stored = float(half_t(z + 1 == slices ? Problem::activate(v, e) : v));
        if (z + 1 < slices)
        {
            *steps += half_step(stored);
        }
    }
    return stored;
}

// The serial split-K result of element (i, j) over the K slices that start at
// `bounds` (the last entry is k), by split_k_emulation.
inline float split_k_expected(Problem const& p, int i, int j, std::vector<int> const& bounds, Epilogue e, float* steps)
{
    std::vector<double> slice_sums;
    for (size_t s = 0; s + 1 < bounds.size(); ++s)
    {
        slice_sums.push_back(p.partial_product(i, j, bounds[s], bounds[s + 1]));
    }
    return split_k_emulation(slice_sums, e, float(p.bias[j]), steps);
}

// K slices of `slice` rows, the last cut at k.
inline std::vector<int> slice_bounds(int k, int slice)
{
    std::vector<int> bounds;
    for (int begin = 0; begin < k; begin += slice)
    {
        bounds.push_back(begin);
    }
    bounds.push_back(k);
    return bounds;
}

// A split result against its emulation: the fixed tolerance of one result plus
// a little more than the half steps where an intermediate rounding may go
// either way.
inline bool split_k_close(float got, float want, float steps)
{
    return std::fabs(got - want) <= marrow_test::gemm_tolerance(want) + 1.2f * steps;
}

// A problem's operands uploaded to the device, and room for its output, filled
// with NaN between guard bands.
struct DeviceOperands
{
    DeviceBuffer<half_t> A;
    DeviceBuffer<uint8_t> B;
    DeviceBuffer<half_t> scales;
    DeviceBuffer<half_t> bias;
    GuardedOutput<half_t> C;

    explicit DeviceOperands(Problem const& p)
        : A(p.A)
        , B(p.weights)
        , scales(p.scales)
        , bias(p.bias)
        , C(size_t(p.m) * p.n)
    {
    }

    // The output after a launch, its guard bands checked.
    std::vector<half_t> output(std::string const& what) const
    {
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << what;
        EXPECT_TRUE(C.bands_intact()) << what;
        return C.download();
    }
};

// The fixtures' shared part: the device test, one GEMM run, the comparison.
class MixedGemmGpuTest : public ::testing::Test
{
protected:
    int sm_version_ = 0;

    // Skips the test unless the device's compute capability (10 major + minor)
    // lies in [lowest, end).
    void require_device(int lowest, int end, char const* why)
    {
        int count = 0;
        if (cudaGetDeviceCount(&count) != cudaSuccess || count == 0)
        {
            cudaGetLastError();
            GTEST_SKIP() << "no CUDA device on this machine";
        }
        sm_version_ = current_sm_version();
        if (sm_version_ < lowest || sm_version_ >= end)
        {
            GTEST_SKIP() << why << ", this device is " << sm_version_;
        }
    }

    // Runs one GEMM and returns the output (NaN-filled beforehand; its guard
    // bands must stay untouched). With `semaphores`, the workspace is filled
    // with ones first and its semaphore area (one int32 per output tile) is
    // read back after the launch.
    std::vector<half_t> run(Instance const& inst, Problem const& p, int bias_stride, int split,
        std::vector<int32_t>* semaphores = nullptr)
    {
        DeviceOperands d(p);
        size_t const workspace_bytes = size_t(4) * ((p.m + 31) / 32) * ((p.n + 127) / 128);
        DeviceBuffer<char> workspace(workspace_bytes);
        cudaMemset(workspace.ptr, 0xFF, workspace_bytes);

        marrowcore::CutlassGemmConfig config{static_cast<marrowcore::CutlassTileConfig>(inst.tile_config()),
            split > 1 ? marrowcore::SplitKMode::Serial : marrowcore::SplitKMode::Disabled, split, inst.stages};
        inst.launch(d.A.ptr, d.B.ptr, d.scales.ptr, inst.epilogue == Epilogue::NoBias ? nullptr : d.bias.ptr, d.C.ptr,
            p.m, p.n, p.k, bias_stride, config, workspace.ptr, workspace_bytes, nullptr, nullptr);
        std::vector<half_t> out = d.output(inst.label() + " split " + std::to_string(split));
        if (semaphores != nullptr)
        {
            size_t const tiles = size_t((p.m + inst.tile_m - 1) / inst.tile_m) * ((p.n + 127) / 128);
            semaphores->assign(tiles, -1);
            EXPECT_EQ(cudaMemcpy(semaphores->data(), workspace.ptr, tiles * sizeof(int32_t), cudaMemcpyDeviceToHost),
                cudaSuccess);
        }
        return out;
    }

    // Runs one GEMM with a null bias pointer, whatever the tag.
    std::vector<half_t> run_without_bias(Instance const& inst, Problem const& p)
    {
        DeviceOperands d(p);
        marrowcore::CutlassGemmConfig config{static_cast<marrowcore::CutlassTileConfig>(inst.tile_config()),
            marrowcore::SplitKMode::Disabled, 1, inst.stages};
        inst.launch(
            d.A.ptr, d.B.ptr, d.scales.ptr, nullptr, d.C.ptr, p.m, p.n, p.k, 0, config, nullptr, 0, nullptr, nullptr);
        return d.output(inst.label() + " null bias");
    }

    // A split result of the problem over the K slices starting at `bounds`
    // against its emulation (a few mismatches reported).
    static void expect_split_close(Problem const& p, std::vector<half_t> const& out, Epilogue e,
        std::vector<int> const& bounds, std::string const& what)
    {
        int bad = 0;
        for (int i = 0; i < p.m && bad < 5; ++i)
        {
            for (int j = 0; j < p.n && bad < 5; ++j)
            {
                float steps = 0.0f;
                float const want = split_k_expected(p, i, j, bounds, e, &steps);
                float const got = float(out[size_t(i) * p.n + j]);
                if (!split_k_close(got, want, steps))
                {
                    ++bad;
                    ADD_FAILURE() << what << ": D[" << i << "][" << j << "] = " << got << ", emulated " << want;
                }
            }
        }
    }

    // A split result of a problem of integer operands without bias: every
    // slice's sum is exact, so the result is exactly that of rounding each
    // partial result through half, in slice order. The sums must be large
    // enough (beyond 2048) for those roundings to change many results.
    static void expect_exact_split(Problem const& p, std::vector<half_t> const& out, int split, std::string const& what)
    {
        int bad = 0;
        int rounded = 0; // results that the partial roundings changed
        for (int i = 0; i < p.m && bad < 5; ++i)
        {
            for (int j = 0; j < p.n && bad < 5; ++j)
            {
                float steps = 0.0f;
                float const want = split_k_expected(p, i, j, slice_bounds(p.k, p.k / split), Epilogue::NoBias, &steps);
                float const got = float(out[size_t(i) * p.n + j]);
                rounded += want != float(half_t(p.product(i, j))) ? 1 : 0;
                if (got != want)
                {
                    ++bad;
                    ADD_FAILURE() << what << ": D[" << i << "][" << j << "] = " << got << ", emulated " << want;
                }
            }
        }
        EXPECT_GT(rounded, p.m * p.n / 16) << what << ": the partial roundings change too few results to show";
    }

    static void expect_close(Problem const& p, std::vector<half_t> const& out, Epilogue e, int bias_stride,
        std::string const& what)
    {
        int bad = 0;
        for (int i = 0; i < p.m && bad < 5; ++i)
        {
            for (int j = 0; j < p.n && bad < 5; ++j)
            {
                float const want = p.expected(i, j, e, bias_stride);
                float const got = float(out[size_t(i) * p.n + j]);
                if (!(std::fabs(got - want) <= marrow_test::gemm_tolerance(want)))
                {
                    ++bad;
                    ADD_FAILURE() << what << ": D[" << i << "][" << j << "] = " << got << ", expected " << want;
                }
            }
        }
    }
};

} // namespace mixed_gemm_test
