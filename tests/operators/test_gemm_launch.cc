// The GEMM operators' torch-free layer on the simulated device: the batched-GEMV
// record it builds and the kernel each route launches.

#include "cutlass_kernels/fpA_intB_gemm_wrapper_launch.h"

#include "simcuda.h"
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
using marrowcore::W8A16Gemm;
using marrowcore::W8A16Route;
using marrow_test::failure_text;

// An arbitrary non-null handle: the stream checks below compare against it, so a launch on the
// default (null) stream would fail them.
cudaStream_t const kStream = reinterpret_cast<cudaStream_t>(0x5170);

// Distinct device addresses, never dereferenced.
W8A16Gemm problem(int m, int n = 96, int k = 256)
{
    // The four addresses differ, so an operand passed in another's place fails the address
    // comparisons. The default n and k are multiples of 4 and 64, as the GEMV launcher requires.
    return W8A16Gemm{reinterpret_cast<const __half*>(uintptr_t{0x40000}),
        reinterpret_cast<const uint8_t*>(uintptr_t{0x10000}), reinterpret_cast<const __half*>(uintptr_t{0x20000}),
        reinterpret_cast<__half*>(uintptr_t{0x70000}), m, n, k};
}

class GemmOperatorLaunch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simcuda::reset();
    }
    void TearDown() override
    {
        simcuda::reset();
    }
};

TEST(GemmOperatorRoute, MoreThanFourRowsTakeTheGemm)
{
    // Zero and negative row counts also take the GEMV route. The route function does not refuse
    // them; the GEMV launcher does, as GemvRefusalsPassThrough shows.
    for (int64_t m : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{4}})
    {
        EXPECT_EQ(marrowcore::w8_a16_gemm_route(m), W8A16Route::BatchedGemv) << m;
    }
    // 2^31 is here to catch a narrowing of the row count: in 32 bits it would become negative and
    // select the GEMV.
    for (int64_t m : {int64_t{5}, int64_t{33}, int64_t{1} << 31})
    {
        EXPECT_EQ(marrowcore::w8_a16_gemm_route(m), W8A16Route::MixedGemm) << m;
    }
}

TEST(GemmOperatorRoute, GemvRecordIsPerChannelEightBitWithoutExtras)
{
    // m, n and k are all different, so a swapped size shows up in the record.
    W8A16Gemm const g = problem(3, 64, 128);
    lk::WeightOnlyParams const p = marrowcore::w8_a16_gemv_params(g);
    EXPECT_EQ(p.weight, g.weight);
    EXPECT_EQ(p.scales, g.scale);
    EXPECT_EQ(p.zeros, nullptr);
    EXPECT_EQ(p.input, g.input);
    EXPECT_EQ(p.input_scales, nullptr);
    EXPECT_EQ(p.bias, nullptr);
    EXPECT_EQ(p.output, g.output);
    EXPECT_EQ(p.m, 3);
    EXPECT_EQ(p.n, 64);
    EXPECT_EQ(p.k, 128);
    EXPECT_EQ(p.group_size, 0);
    EXPECT_EQ(p.weight_width, 1);
    EXPECT_EQ(p.scale_kind, 0);
    EXPECT_EQ(p.activation, 2);
    EXPECT_EQ(p.input_type, 0);
}

// One to four rows: the 8-bit per-column kernel for that many rows, on the
// caller's stream, with the operands' addresses and sizes.
TEST_F(GemmOperatorLaunch, GemvRouteLaunchesTheEightBitPerChannelKernelForMRows)
{
    for (int m = 1; m <= 4; ++m)
    {
        // The launch count below has to be that of this m alone, so the records of the previous
        // round go first.
        simcuda::clear_records();
        W8A16Gemm const g = problem(m);
        ASSERT_NO_THROW(marrowcore::run_w8_a16_gemm(g, W8A16Route::BatchedGemv, kStream)) << m;
        std::vector<simcuda::Launch> const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u) << m;
        simcuda::Launch const& l = launches[0];
        // The row count is a template argument, so each m has a kernel instantiation of its own.
        // For m = 3 the list ends in "2, 3, 256>", and the 256 agrees with the block width checked
        // below.
        std::string const expected_arguments = "<__half, (larkspire::kernels::WeightOnlyQuantType)1, "
                                               "larkspire::kernels::WeightOnlyPerChannel, "
                                               "larkspire::kernels::IdentityActivation, false, false, false, 2, "
            + std::to_string(m) + ", 256>";
        EXPECT_NE(l.demangled.find("weight_only_batched_gemv_wrapper" + expected_arguments), std::string::npos)
            << l.demangled;
        EXPECT_EQ(l.status, cudaSuccess);
        EXPECT_EQ(l.stream, kStream);
        // One block covers four output columns: 96 / 4 = 24 blocks. This is why the launcher
        // insists on n being a multiple of 4.
        EXPECT_EQ(l.grid.x, 96u / 4);
        EXPECT_EQ(l.block.x, 256u);
        // Shared memory grows with the rows, 128 bytes for each: 128 for m = 1, 512 for m = 4.
        EXPECT_EQ(l.shared_memory, 128u * static_cast<unsigned>(m));
        // Arguments are read by position, so this block fixes the kernel's parameter order.
        // Positions 2, 4 and 5 are null because the GEMV record leaves its optional operands
        // unset; n and k follow the output.
        EXPECT_EQ(l.argument<const void*>(0), g.weight);
        EXPECT_EQ(l.argument<const void*>(1), g.scale);
        EXPECT_EQ(l.argument<const void*>(2), nullptr);
        EXPECT_EQ(l.argument<const void*>(3), g.input);
        EXPECT_EQ(l.argument<const void*>(4), nullptr);
        EXPECT_EQ(l.argument<const void*>(5), nullptr);
        EXPECT_EQ(l.argument<const void*>(6), g.output);
        EXPECT_EQ(l.argument<int>(7), 96);
        EXPECT_EQ(l.argument<int>(8), 256);
    }
}

// The launcher's refusals reach the caller unchanged, before any launch.
TEST_F(GemmOperatorLaunch, GemvRefusalsPassThrough)
{
    struct Case
    {
        W8A16Gemm gemm;
        std::string message;
    };
    // Each case breaks one rule and keeps the rest: n = 6 leaves a remainder of 2 by 4, and k = 96
    // leaves 32 by 64.
    Case const cases[] = {
        {problem(0), "Weight only cuda kernel only supported bs <= 4"},
        {problem(-2), "Weight only cuda kernel only supported bs <= 4"},
        {problem(1, 6), "Weight only cuda kernel requires n to be a non-negative multiple of 4, got n = 6"},
        {problem(2, 64, 96), "Weight only cuda kernel requires k to be a non-negative multiple of 64, got k = 96"},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(failure_text([&] { marrowcore::run_w8_a16_gemm(c.gemm, W8A16Route::BatchedGemv, kStream); }),
            c.message);
    }
    // Nothing clears the records inside the loop, so this one check covers all the refused calls.
    EXPECT_TRUE(simcuda::launches().empty());
}

// Searches the raw parameter block for a pointer value, at pointer-aligned offsets. It suits a
// kernel whose operands sit somewhere inside a larger parameter, where reading by index would need
// the layout. It returns false for a block shorter than a pointer.
bool holds_address(const simcuda::Launch& l, const void* address)
{
    std::vector<unsigned char> const& block = l.parameter_block;
    for (size_t at = 0; at + sizeof(address) <= block.size(); at += alignof(void*))
    {
        if (std::memcmp(block.data() + at, &address, sizeof(address)) == 0)
        {
            return true;
        }
    }
    return false;
}

// More than four rows, and w8_a16_gemm_ with any m (one row included): on 8.0
// the GEMM queries the occupancy of its nine candidates, then launches one plain
// no-bias kernel of the 8-bit weights on the caller's stream.
TEST_F(GemmOperatorLaunch, GemmRouteQueriesNineCandidatesAndLaunchesOneNoBiasKernel)
{
    // The single row shows that the route argument decides: w8_a16_gemm_route(1) would give the
    // GEMV, yet run_w8_a16_gemm must follow the route it was handed.
    for (int m : {5, 33, 1})
    {
        // A full reset each round, because the expected nine queries and one launch are those of a
        // single call.
        simcuda::reset();
        W8A16Gemm const g = problem(m, 128, 256);
        ASSERT_NO_THROW(marrowcore::run_w8_a16_gemm(g, W8A16Route::MixedGemm, kStream)) << m;
        EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 9) << m;
        std::vector<simcuda::Launch> const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u) << m;
        simcuda::Launch const& l = launches[0];
        EXPECT_EQ(l.status, cudaSuccess);
        EXPECT_EQ(l.stream, kStream);
        // These searches run on the mangled name, where identifiers carry their length as a prefix
        // ("4Sm80") and an enum template argument appears as its number ("E0E" for value 0).
        EXPECT_NE(l.name.find("GemmFpAIntB"), std::string::npos) << l.name;
        EXPECT_NE(l.name.find("9ScaleType4KindE0E"), std::string::npos) << l.name; // no bias
        EXPECT_NE(l.name.find("4Sm80E"), std::string::npos) << l.name;
        EXPECT_EQ(l.name.find("integer_subbyte"), std::string::npos) << l.name; // 8-bit weights
        for (const void* address : {static_cast<const void*>(g.input), static_cast<const void*>(g.weight),
                 static_cast<const void*>(g.scale), static_cast<const void*>(g.output)})
        {
            EXPECT_TRUE(holds_address(l, address)) << address;
        }
    }
}

} // namespace
