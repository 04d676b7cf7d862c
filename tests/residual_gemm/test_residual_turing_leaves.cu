// The 96 Turing residual-fused GEMM leaves on a simulated compute capability
// 7.5 device: the kernel each launches, the launch geometry, the weight stride
// of the parameter block and the shared-memory attribute; the K rule before any
// CUDA call; and the same problem and tile launched by the two-stage
// Ampere-class leaf on 8.x with the same geometry. A device the build has no
// code for runs the kernels of any image, as if the code existed.

#include "residual_gemm_leaves.h"
#include "residual_kernel_names.h"

#include "support/failure_text.h"
#include "support/library_images.h"

#include "simcuda.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace residual_gemm_test;
using marrow_test::failure_text;

// ---- composition ----

// The Turing kernel differs from the two-stage Ampere-class one in its main loop
// and the epilogue's warp-level pieces only: same output iterators, output
// operator, parameter block size and shared storage.
template <typename W, int M>
constexpr bool turing_composition_holds()
{
    using T = ResidualKernel<W, cutlass::arch::Sm75, M>;
    using A = ResidualKernel<W, cutlass::arch::Sm80, M>;
    using G = ResidualKernel<W, cutlass::arch::Sm75, M,
        marrowcore::ResidualBlockOutputOp<ops::GELU, cutlass::multiplies, ops::Identity>>;
    return std::is_same<typename T::ArchTag, cutlass::arch::Sm75>::value
        && std::is_same<typename T::Mainloop, typename G::Mainloop>::value
        && !std::is_same<typename T::Mainloop, typename A::Mainloop>::value
        && std::is_same<typename T::OutputTileIterator, typename A::OutputTileIterator>::value
        && std::is_same<typename T::TensorTileIterator, typename A::TensorTileIterator>::value
        && std::is_same<typename T::EpilogueOutputOp, typename A::EpilogueOutputOp>::value
        && std::is_same<typename T::ThreadblockEpilogue::SharedLoadIterator,
            typename A::ThreadblockEpilogue::SharedLoadIterator>::value
        && sizeof(typename T::Params) == 488 && sizeof(typename G::Params) == 488
        && sizeof(typename T::SharedStorage) == sizeof(typename A::SharedStorage) && T::kThreadCount == 128;
}

// The Turing kernel's own pieces: the plain Turing kernels' main loop over the
// 16x8x8 instruction, the broadcast epilogue's fragment and staging iterators
// over that instruction, two stages of A (half) and B (codes) and the scale row
// in shared memory (16,640 / 24,832 / 41,216 bytes for 4-bit and 24,832 /
// 33,024 / 49,408 for 8-bit weights by tile height 32 / 64 / 128), the weight
// view of 4 k or 2 k rows and K slices in units of 32 or 16.
template <typename W, int M>
constexpr bool turing_pieces_hold()
{
    using K = ResidualKernel<W, cutlass::arch::Sm75, M>;
    using Shape = cutlass::gemm::GemmShape<M, 128, 64>;
    using Warp = cutlass::gemm::GemmShape<M, 32, 64>;
    using Instruction = cutlass::gemm::GemmShape<16, 8, 8>;
    using Epilogue = typename K::ThreadblockEpilogue;
    using PlainMainloop = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, cutlass::arch::Sm75,
        marrowcore::EpilogueOpBias, Shape, Warp, 2>::GemmKernel::Mainloop;
    bool constexpr four_bit = cutlass::sizeof_bits<W>::value == 4;
    int constexpr shared = four_bit ? (M == 32 ? 16640 : M == 64 ? 24832 : 41216)
                                    : (M == 32 ? 24832 : M == 64 ? 33024 : 49408);
    return std::is_same<typename K::Mainloop, PlainMainloop>::value
        && std::is_same<typename K::Mainloop::Operator::InstructionShape, Instruction>::value
        && std::is_same<typename Epilogue::AccumulatorFragmentIterator,
            cutlass::epilogue::warp::FragmentIteratorTensorOp<Warp, Instruction, float, cutlass::Array<float, 4>,
                cutlass::layout::RowMajor>>::value
        && std::is_same<typename Epilogue::WarpTileIterator,
            cutlass::epilogue::warp::TileIteratorTensorOpMixed<Warp, Instruction, float, 32, 16, 8, 8>>::value
        && sizeof(typename K::SharedStorage) == shared && K::kInterleave == (four_bit ? 4 : 2)
        && K::kSplitKAlignment == (four_bit ? 32 : 16);
}

static_assert(turing_pieces_hold<uint8_t, 32>() && turing_pieces_hold<uint8_t, 64>()
        && turing_pieces_hold<uint8_t, 128>() && turing_pieces_hold<uint4b, 32>() && turing_pieces_hold<uint4b, 64>()
        && turing_pieces_hold<uint4b, 128>(),
    "Turing main loop, epilogue iterators, shared storage and weight view");

static_assert(turing_composition_holds<uint8_t, 32>() && turing_composition_holds<uint8_t, 64>()
        && turing_composition_holds<uint8_t, 128>(),
    "8-bit Turing compositions");
static_assert(turing_composition_holds<uint4b, 32>() && turing_composition_holds<uint4b, 64>()
        && turing_composition_holds<uint4b, 128>(),
    "4-bit Turing compositions");

// ---- launches ----

using Call = LeafCall;

class TuringResidualLeaf : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    static void use_device(int sm_version)
    {
        simcuda::reset();
        simcuda::set_device_count(1, sm_version);
        marrow_test::check_images_where_built(sm_version);
    }
};

TEST_F(TuringResidualLeaf, EveryLeafLaunchesItsOwnKernelWithItsBlock)
{
    ASSERT_EQ(turing_leaves().size(), 96u);
    std::set<void const*> kernels;
    std::vector<std::string> mangled;
    int raised = 0;
    for (Leaf const& leaf : turing_leaves())
    {
        SCOPED_TRACE(leaf.label());
        use_device(75);
        Call const call(leaf);
        // Twice: the attribute is set again at every call.
        ASSERT_EQ(failure_text(call), "<no exception>");
        ASSERT_EQ(failure_text(call), "<no exception>");
        auto const launches = simcuda::launches();
        ASSERT_NO_FATAL_FAILURE(expect_one_kernel_twice(launches, kernels, mangled));
        simcuda::Launch const& p = launches[1];
        int const shared = leaf.weight_bits == 4 ? (leaf.tile_m == 32 ? 16640 : leaf.tile_m == 64 ? 24832 : 41216)
                                                 : (leaf.tile_m == 32 ? 24832 : leaf.tile_m == 64 ? 33024 : 49408);
        expect_leaf_geometry(p, call, shared);
        ASSERT_EQ(p.parameter_block.size(), 488u);
        EXPECT_EQ(read_at<int64_t>(p, 64), int64_t(call.k) * (leaf.weight_bits == 8 ? 2 : 4)) << "weight view stride";
        EXPECT_EQ(read_at<int32_t>(p, 348), call.k) << "one K slice";
        // Only the 8-bit 128-row tiles exceed 48 KiB.
        raised += expect_limit_raised(p.function, leaf.weight_bits == 8 && leaf.tile_m == 128, 49408, 2) ? 1 : 0;
    }
    EXPECT_EQ(kernels.size(), 96u);
    EXPECT_EQ(raised, 16);
    expect_kernels_of(mangled, turing_leaves(), "Sm75");
}

TEST_F(TuringResidualLeaf, KNotAMultipleOf64IsRefusedBeforeAnyCudaCall)
{
    for (Leaf const& leaf : turing_leaves())
    {
        SCOPED_TRACE(leaf.label());
        use_device(75);
        Call call(leaf);
        call.k = 96;
        EXPECT_EQ(failure_text(call), mixed_gemm_test::kKRuleText);
        EXPECT_TRUE(simcuda::launches().empty());
        for (char const* api : {"cudaGetDevice", "cudaDeviceGetAttribute", "cudaFuncSetAttribute",
                 "cudaFuncGetAttributes", "cudaLaunchKernel", "cudaGetLastError", "cudaPeekAtLastError",
                 "cudaMemsetAsync"})
        {
            EXPECT_EQ(simcuda::call_count(api), 0) << api;
        }
    }
}

// One problem and tile: the two-stage Ampere-class leaf on 8.x and the Turing
// leaf on 7.5 launch with the same grid, block and dynamic shared memory; only
// the kernel differs.
TEST_F(TuringResidualLeaf, SameGeometryAsTheTwoStageAmpereLeaf)
{
    for (int bits : {8, 4})
    {
        for (int tile : {32, 64, 128})
        {
            SCOPED_TRACE("int" + std::to_string(bits) + " " + std::to_string(tile) + "x128x64");
            Call turing(find_leaf(bits, Activation::SiLu, Binary::Plus, Unary::ReLu, tile, 2, turing_leaves()));
            Call ampere(find_leaf(bits, Activation::SiLu, Binary::Plus, Unary::ReLu, tile, 2));
            for (Call* c : {&turing, &ampere})
            {
                c->m = 1000;
                c->n = 4096;
                c->k = 1024;
            }
            use_device(75);
            ASSERT_EQ(failure_text(turing), "<no exception>");
            auto const on75 = simcuda::launches();
            auto const set75 = simcuda::func_attribute_calls().size();
            for (int sm : {80, 86, 89})
            {
                use_device(sm);
                ASSERT_EQ(failure_text(ampere), "<no exception>");
                auto const on8x = simcuda::launches();
                ASSERT_EQ(on75.size(), 1u);
                ASSERT_EQ(on8x.size(), 1u);
                EXPECT_NE(on75[0].function, on8x[0].function);
                EXPECT_EQ(on75[0].grid.x, on8x[0].grid.x);
                EXPECT_EQ(on75[0].grid.y, on8x[0].grid.y);
                EXPECT_EQ(on75[0].grid.z, on8x[0].grid.z);
                EXPECT_EQ(on75[0].block.x, on8x[0].block.x);
                EXPECT_EQ(on75[0].block.y, on8x[0].block.y);
                EXPECT_EQ(on75[0].block.z, on8x[0].block.z);
                EXPECT_EQ(on75[0].shared_memory, on8x[0].shared_memory);
                EXPECT_EQ(set75, simcuda::func_attribute_calls().size());
                EXPECT_EQ(on75[0].parameter_block.size(), on8x[0].parameter_block.size());
            }
        }
    }
}

} // namespace
