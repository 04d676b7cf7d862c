// The Ampere-class mixed-type GEMM kernels on a real GPU of compute capability
// 8.0 to 8.9, against a host reference: every instance on shapes at and off the
// tile multiples, split-K against one slice, bias rows and matrices and the
// activations; a Turing kernel there writes nothing. The Turing kernels on a GPU
// of compute capability 7.5 to 7.9 likewise. A Volta kernel writes nothing on
// any of them. Skips without such a device.

#include "mixed_gemm_gpu_testing.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;

class MixedGemmGpu : public MixedGemmGpuTest
{
protected:
    void SetUp() override
    {
        require_device(80, 90, "the Ampere-class kernels run on compute capability 8.0 to 8.9");
    }
};

TEST_F(MixedGemmGpu, EveryInstanceMatchesTheReference)
{
    for (Instance const& inst : all_instances())
    {
        // At the tile multiples, and with partial row and column tiles.
        struct Shape
        {
            int m, n, k;
        };
        for (Shape s : {Shape{2 * inst.tile_m, 256, 256}, Shape{inst.tile_m + 5, 192, 64}, Shape{3, 64, 448}})
        {
            int const bias_stride = inst.epilogue == Epilogue::NoBias ? 0 : s.n;
            Problem const p(s.m, s.n, s.k, inst.weight_bits, s.m, sm_version_, 17u + s.m);
            std::string const what = inst.label() + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n)
                + " k=" + std::to_string(s.k);
            expect_close(p, run(inst, p, bias_stride, 1), inst.epilogue, bias_stride, what);
        }
    }
}

// Partial sums pass through half precision between slices, and at this k they
// reach 20 to 50, where one half step is 0.016 to 0.03: each factor is compared
// with a host emulation of its own slices' rounding, widened by one half step
// per intermediate result. The semaphores are all zero again afterwards.
TEST_F(MixedGemmGpu, SplitKMatchesTheEmulatedSliceRounding)
{
    int const k = 64 * 420; // k / factor is a multiple of 64 for every factor 1 to 7
    int const factors[] = {2, 3, 4, 5, 6, 7};
    for (int bits : {8, 4})
    {
        for (Epilogue e : {Epilogue::NoBias, Epilogue::BiasGelu})
        {
            Instance const& inst = find_instance(bits, e, 64, 3);
            Problem const p(96, 256, k, bits, 1, sm_version_, 5u);
            expect_close(p, run(inst, p, 0, 1), e, 0, inst.label() + " split 1");

            // Per element and factor: the emulated result and its rounding steps.
            std::vector<std::vector<float>> want(std::size(factors)), steps(std::size(factors));
            for (size_t f = 0; f < std::size(factors); ++f)
            {
                want[f].resize(size_t(p.m) * p.n);
                steps[f].resize(size_t(p.m) * p.n);
            }
            std::vector<double> chunks(k / 64);
            for (int i = 0; i < p.m; ++i)
            {
                for (int j = 0; j < p.n; ++j)
                {
                    for (int c = 0; c < k / 64; ++c)
                    {
                        chunks[c] = p.partial_product(i, j, 64 * c, 64 * c + 64);
                    }
                    for (size_t f = 0; f < std::size(factors); ++f)
                    {
                        int const per_slice = k / 64 / factors[f];
                        std::vector<double> slice_sums(factors[f], 0.0);
                        for (int c = 0; c < k / 64; ++c)
                        {
                            slice_sums[c / per_slice] += chunks[c];
                        }
                        size_t const o = size_t(i) * p.n + j;
                        want[f][o] = split_k_emulation(slice_sums, e, float(p.bias[j]), &steps[f][o]);
                    }
                }
            }

            for (size_t f = 0; f < std::size(factors); ++f)
            {
                std::vector<int32_t> semaphores;
                std::vector<half_t> const sliced = run(inst, p, 0, factors[f], &semaphores);
                std::string const what = inst.label() + " split " + std::to_string(factors[f]);
                for (size_t o = 0; o < sliced.size(); ++o)
                {
                    float const got = float(sliced[o]);
                    ASSERT_TRUE(split_k_close(got, want[f][o], steps[f][o]))
                        << what << " element " << o << ": " << got << ", emulated " << want[f][o];
                }
                EXPECT_EQ(std::count(semaphores.begin(), semaphores.end(), 0), std::ptrdiff_t(semaphores.size()))
                    << what << ": semaphore area not all zero after the launch";
            }
        }
    }
}

// Integer operands make every slice's sum exact: each partial result must be
// rounded through half exactly as the emulation rounds it. K is long enough
// for sums beyond 2048, where half has no odd integers: 8-bit codes reach 127,
// 4-bit ones only 7.
int integer_split_k(int bits)
{
    return bits == 8 ? 1024 : 8192;
}

TEST_F(MixedGemmGpu, SplitKRoundsEachPartialResultThroughHalf)
{
    for (int bits : {8, 4})
    {
        Instance const& inst = find_instance(bits, Epilogue::NoBias, 32, 4);
        Problem const p(40, 256, integer_split_k(bits), bits, 1, sm_version_, 61u, marrow_test::OperandValues::Integers);
        for (int split : {2, 4})
        {
            expect_exact_split(p, run(inst, p, 0, split), split, inst.label() + " split " + std::to_string(split));
        }
    }
}

TEST_F(MixedGemmGpu, BiasRowOrMatrixAndActivations)
{
    for (Epilogue e : {Epilogue::Bias, Epilogue::BiasReLU, Epilogue::BiasSilu, Epilogue::BiasGelu})
    {
        for (int bias_stride : {0, 192})
        {
            Instance const& inst = find_instance(8, e, 32, 2);
            Problem const p(50, 192, 128, 8, bias_stride ? 50 : 1, sm_version_, 3u);
            expect_close(p, run(inst, p, bias_stride, 1), e, bias_stride,
                inst.label() + " bias stride " + std::to_string(bias_stride));
        }
    }
}

TEST_F(MixedGemmGpu, BiasTagWithoutBiasAddsNothing)
{
    Instance const& inst = find_instance(4, Epilogue::BiasReLU, 64, 4);
    Problem p(70, 128, 192, 4, 1, sm_version_, 9u);
    std::fill(p.bias.begin(), p.bias.end(), half_t(0.0f));
    expect_close(p, run_without_bias(inst, p), Epilogue::BiasReLU, 0, "null bias");
}

// A Turing kernel has an empty body in the images of compute capability 8.x.
TEST_F(MixedGemmGpu, TuringInstanceWritesNothing)
{
    for (Instance const& inst : {find_turing_instance(8, Epilogue::Bias, 64), find_turing_instance(4, Epilogue::NoBias, 128)})
    {
        Problem const p(70, 192, 128, inst.weight_bits, 1, sm_version_, 21u);
        std::vector<half_t> const out = run(inst, p, 0, 1);
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_EQ(out[i].raw(), 0xFFFF) << inst.label() << " wrote element " << i;
        }
    }
}

class TuringGemmGpu : public MixedGemmGpu
{
protected:
    void SetUp() override
    {
        require_device(75, 80, "the Turing kernels run on compute capability 7.5 to 7.9");
    }
};

TEST_F(TuringGemmGpu, EveryInstanceMatchesTheReference)
{
    for (Instance const& inst : turing_instances())
    {
        // Partial row tiles, n an odd multiple of 64, a bias matrix and a bias row.
        struct Shape
        {
            int m, n, k, bias_rows;
        };
        for (Shape s : {Shape{inst.tile_m + 5, 192, 128, inst.tile_m + 5}, Shape{3, 64, 448, 1},
                 Shape{2 * inst.tile_m, 320, 256, 1}})
        {
            int const bias_stride = inst.epilogue == Epilogue::NoBias || s.bias_rows == 1 ? 0 : s.n;
            Problem const p(s.m, s.n, s.k, inst.weight_bits, s.bias_rows, sm_version_, 31u + s.m);
            std::string const what = inst.label() + " m=" + std::to_string(s.m) + " n=" + std::to_string(s.n)
                + " k=" + std::to_string(s.k);
            expect_close(p, run(inst, p, bias_stride, 1), inst.epilogue, bias_stride, what);
        }
    }
}

TEST_F(TuringGemmGpu, BiasTagWithoutBiasAddsNothing)
{
    for (Epilogue e : {Epilogue::Bias, Epilogue::BiasGelu})
    {
        Instance const& inst = find_turing_instance(8, e, 32);
        Problem p(40, 128, 128, 8, 1, sm_version_, 13u);
        std::fill(p.bias.begin(), p.bias.end(), half_t(0.0f));
        expect_close(p, run_without_bias(inst, p), e, 0, inst.label() + " null bias");
    }
}

// Each K slice after the first adds to the half-precision result of the ones
// before it, so a split result differs from one slice by at most half a unit in
// the last place of each running sum it passed through, plus the final rounding.
TEST_F(TuringGemmGpu, SplitKMatchesOneSlice)
{
    int const k = 64 * 420; // divisible by every factor 1 to 7
    for (int bits : {8, 4})
    {
        Instance const& inst = find_turing_instance(bits, Epilogue::NoBias, 64);
        Problem const p(40, 128, k, bits, 1, sm_version_, 7u);
        std::vector<half_t> const one = run(inst, p, 0, 1);
        expect_close(p, one, Epilogue::NoBias, 0, inst.label() + " split 1");
        auto half_ulp = [](double v) { return std::ldexp(1.0, std::ilogb(std::max(std::fabs(v), 6.1e-5)) - 11); };
        for (int split = 2; split <= 7; ++split)
        {
            std::vector<half_t> const sliced = run(inst, p, 0, split);
            int const slice = k / split;
            for (int i = 0; i < p.m; ++i)
            {
                for (int j = 0; j < p.n; ++j)
                {
                    double running = 0.0;
                    double bound = half_ulp(float(one[size_t(i) * p.n + j])) + 1e-3;
                    for (int z = 0; z < split; ++z)
                    {
                        running += p.partial_product(i, j, z * slice, (z + 1) * slice);
                        bound += half_ulp(running);
                    }
                    float const a = float(one[size_t(i) * p.n + j]);
                    float const b = float(sliced[size_t(i) * p.n + j]);
                    ASSERT_LE(std::fabs(a - b), bound)
                        << inst.label() << " split " << split << " element " << i << ", " << j;
                }
            }
        }
    }
}

TEST_F(TuringGemmGpu, SplitKRoundsEachPartialResultThroughHalf)
{
    for (int bits : {8, 4})
    {
        Instance const& inst = find_turing_instance(bits, Epilogue::NoBias, 64);
        Problem const p(40, 256, integer_split_k(bits), bits, 1, sm_version_, 67u, marrow_test::OperandValues::Integers);
        expect_exact_split(p, run(inst, p, 0, 4), 4, inst.label() + " split 4");
    }
}

// No image of this build carries a Volta body: a Volta kernel launched on any
// device that runs the library returns without writing the output.
class VoltaGemmGpu : public MixedGemmGpu
{
protected:
    void SetUp() override
    {
        require_device(75, 1000, "the library's images run on compute capability 7.5 and above");
    }
};

TEST_F(VoltaGemmGpu, VoltaInstanceWritesNothing)
{
    // Tiles 32 and 64 fit the shared memory of every such device.
    for (Instance const& inst :
        {find_volta_instance(8, Epilogue::Bias, 32), find_volta_instance(4, Epilogue::BiasGelu, 64)})
    {
        Problem const p(70, 192, 128, inst.weight_bits, 1, 70, 23u);
        std::vector<half_t> const out = run(inst, p, 0, 1);
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_EQ(out[i].raw(), 0xFFFF) << inst.label() << " wrote element " << i;
        }
    }
}

} // namespace
