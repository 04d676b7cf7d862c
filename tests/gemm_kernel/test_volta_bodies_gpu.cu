// The Volta kernels' device code on a real GPU of compute capability 7.5 to
// 7.9, against the host reference: this executable links the compile check's
// objects, whose Sm70 bodies are sm_75 machine code, in place of the library's
// Volta units (empty bodies). Tiles 32 and 64 (tile 128 needs more shared
// memory than such a device has) with every weight width and epilogue, short K
// tiles, partial row and column tiles, bias rows and matrices, split-K slices of
// 16 or 32 K rows and a null bias. Skips without such a device.

#include "mixed_gemm_gpu_testing.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;

class VoltaBodiesGpu : public MixedGemmGpuTest
{
protected:
    void SetUp() override
    {
        require_device(75, 80, "the Volta bodies of this test are machine code for compute capability 7.5");
    }
};

TEST_F(VoltaBodiesGpu, EveryInstanceMatchesTheReference)
{
    for (Instance const& inst : volta_instances())
    {
        if (inst.tile_m == 128)
        {
            continue;
        }
        // A short first k-tile (k = 72, 200), partial row and column tiles, a
        // bias matrix and a bias row.
        struct Shape
        {
            int m, n, k, bias_rows;
        };
        for (Shape s : {Shape{inst.tile_m + 5, 192, 72, inst.tile_m + 5}, Shape{3, 136, 200, 1},
                 Shape{2 * inst.tile_m, 256, 256, 1}})
        {
            int const bias_stride = inst.epilogue == Epilogue::NoBias || s.bias_rows == 1 ? 0 : s.n;
            Problem const p(s.m, s.n, s.k, inst.weight_bits, s.bias_rows, 70, 41u + s.m);
            std::string const what = inst.label() + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n)
                + " k=" + std::to_string(s.k);
            expect_close(p, run(inst, p, bias_stride, 1), inst.epilogue, bias_stride, what);
        }
    }
}

// k = 112 with factor 7: 7 slices of 16 (8-bit) or 4 of 32, the last of 16
// (4-bit), each compared with the emulation of its slices' half rounding.
TEST_F(VoltaBodiesGpu, SplitKSlicesOfSixteenOrThirtyTwo)
{
    int const k = 112;
    for (int bits : {8, 4})
    {
        Instance const& inst = find_volta_instance(bits, Epilogue::BiasSilu, 32);
        Problem const p(40, 192, k, bits, 1, 70, 19u);
        int const slice = bits == 8 ? 16 : 32;
        expect_split_close(p, run(inst, p, 0, 7), inst.epilogue, slice_bounds(k, slice), inst.label() + " split 7");
    }
}

TEST_F(VoltaBodiesGpu, BiasTagWithoutBiasAddsNothing)
{
    for (Epilogue e : {Epilogue::Bias, Epilogue::BiasReLU})
    {
        Instance const& inst = find_volta_instance(4, e, 64);
        Problem p(70, 128, 136, 4, 1, 70, 29u);
        std::fill(p.bias.begin(), p.bias.end(), half_t(0.0f));
        expect_close(p, run_without_bias(inst, p), e, 0, inst.label() + " null bias");
    }
}

} // namespace
