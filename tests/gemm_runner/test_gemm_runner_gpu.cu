// The exported GEMM entry points on a real GPU of compute capability 7.5 to
// 8.9 against a host reference: both weight widths, no bias, a bias row or
// matrix with each activation, an activation without bias, and a split-K
// problem with a workspace. Skips without such a device.

#include "gemm_kernel/mixed_gemm_gpu_testing.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;

class GemmEntryGpu : public MixedGemmGpuTest
{
protected:
    void SetUp() override
    {
        require_device(75, 90, "the GEMM runs on compute capability 7.5 to 8.9");
    }

    // One call of an entry point on the problem's operands (a null bias when
    // `with_bias` is false); returns the output, NaN-filled beforehand, whose
    // guard bands must stay untouched.
    static std::vector<half_t> call_entry(Problem const& p, std::optional<std::string> const& activation,
        bool with_bias, int bias_stride, size_t workspace_bytes, bool plain_entry = false)
    {
        DeviceOperands d(p);
        DeviceBuffer<char> workspace(workspace_bytes);
        half_t const* b = with_bias ? d.bias.ptr : nullptr;
        char* w = workspace_bytes ? workspace.ptr : nullptr;
        if (plain_entry)
        {
            marrowcore::gemm_fp16_int(
                d.A.ptr, d.B.ptr, d.scales.ptr, d.C.ptr, p.m, p.n, p.k, w, workspace_bytes, nullptr);
        }
        else if (p.weight_bits == 8)
        {
            marrowcore::gemm_fp16_int_bias_act<unsigned char>(d.A.ptr, d.B.ptr, d.scales.ptr, b, d.C.ptr, activation,
                p.m, p.n, p.k, bias_stride, w, workspace_bytes, nullptr);
        }
        else
        {
            marrowcore::gemm_fp16_int_bias_act<cutlass::uint4b_t>(d.A.ptr,
                reinterpret_cast<cutlass::uint4b_t const*>(d.B.ptr), d.scales.ptr, b, d.C.ptr, activation, p.m, p.n,
                p.k, bias_stride, w, workspace_bytes, nullptr);
        }
        return d.output(std::to_string(p.weight_bits) + "-bit " + activation.value_or("(none)")
            + (plain_entry ? " gemm_fp16_int" : ""));
    }
};

TEST_F(GemmEntryGpu, EntryPointsMatchTheReference)
{
    struct Case
    {
        std::optional<std::string> activation;
        bool with_bias;
        bool bias_matrix;
        Epilogue reference;
    };
    Case const cases[] = {
        {std::nullopt, false, false, Epilogue::NoBias},
        {std::nullopt, true, true, Epilogue::Bias},
        {"identity", true, false, Epilogue::Bias},
        {"relu", true, true, Epilogue::BiasReLU},
        {"silu", true, false, Epilogue::BiasSilu},
        {"gelu", true, true, Epilogue::BiasGelu},
        {"relu", false, false, Epilogue::BiasReLU},
        {"gelu", false, false, Epilogue::BiasGelu},
    };
    for (int bits : {8, 4})
    {
        Problem const p(70, 384, 320, bits, 70, sm_version_, 41u + bits);
        Problem unbiased = p;
        std::fill(unbiased.bias.begin(), unbiased.bias.end(), half_t(0.0f));
        for (Case const& c : cases)
        {
            int const bias_stride = c.bias_matrix ? p.n : 0;
            std::string const what = std::to_string(bits) + "-bit " + c.activation.value_or("(none)")
                + (c.with_bias ? " bias stride " + std::to_string(bias_stride) : " no bias");
            expect_close(c.with_bias ? p : unbiased, call_entry(p, c.activation, c.with_bias, bias_stride, 0),
                c.reference, bias_stride, what);
        }
    }
    Problem const p(70, 384, 320, 8, 1, sm_version_, 43u);
    expect_close(p, call_entry(p, std::nullopt, false, 0, 0, true), Epilogue::NoBias, 0, "gemm_fp16_int");
}

// Few output tiles and a workspace: the heuristic splits K in four (of the
// factors 1 to 7 only 1, 2 and 4 divide k into whole k-tiles, and four slices
// of the eight 32 x 128 tiles fill the most of a wave), each partial result
// rounded through half.
TEST_F(GemmEntryGpu, SplitKWithAWorkspace)
{
    std::vector<int> const four_slices = slice_bounds(4096, 1024);
    for (int bits : {8, 4})
    {
        Problem const p(16, 1024, 4096, bits, 1, sm_version_, 47u + bits);
        expect_split_close(p, call_entry(p, "gelu", true, 0, 10000), Epilogue::BiasGelu, four_slices,
            std::to_string(bits) + "-bit split");
    }
    Problem const p(16, 1024, 4096, 8, 1, sm_version_, 53u);
    expect_split_close(p, call_entry(p, std::nullopt, false, 0, 10000, true), Epilogue::NoBias, four_slices,
        "gemm_fp16_int split");
}

} // namespace
