// Compile-time facts of the GEMM blocks: the shared-memory budget of every main
// loop instantiation, the per-thread work of the thread maps and warps, the
// iterator parameter records the kernel's parameter block holds, and the
// composition of CUTLASS's tensor-op epilogue over the warp-level multiply and
// each output operator.

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::RowMajor;

template <typename ElementB, int TileM, int Stages>
using MainLoop = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, RowMajor, ElementB, ColumnMajor, half_t,
    float, cutlass::arch::Sm80, GemmShape<TileM, 128, 64>, GemmShape<TileM, 32, 64>, GemmShape<16, 8, 16>,
    Stages>::ThreadblockMma;

template <typename ElementB, int TileM, int Stages>
constexpr size_t shared_bytes()
{
    return sizeof(typename MainLoop<ElementB, TileM, Stages>::SharedStorage);
}

// Stages x (128 Mt + 1024 bits) + 256
static_assert(shared_bytes<uint8_t, 32, 2>() == 24832 && shared_bytes<uint8_t, 64, 2>() == 33024
        && shared_bytes<uint8_t, 128, 2>() == 49408,
    "8-bit, two stages");
static_assert(shared_bytes<uint8_t, 32, 3>() == 37120 && shared_bytes<uint8_t, 64, 3>() == 49408
        && shared_bytes<uint8_t, 128, 3>() == 73984,
    "8-bit, three stages");
static_assert(shared_bytes<uint8_t, 32, 4>() == 49408 && shared_bytes<uint8_t, 64, 4>() == 65792
        && shared_bytes<uint8_t, 128, 4>() == 98560,
    "8-bit, four stages");
static_assert(shared_bytes<uint4b_t, 32, 2>() == 16640 && shared_bytes<uint4b_t, 64, 2>() == 24832
        && shared_bytes<uint4b_t, 128, 2>() == 41216,
    "4-bit, two stages");
static_assert(shared_bytes<uint4b_t, 32, 3>() == 24832 && shared_bytes<uint4b_t, 64, 3>() == 37120
        && shared_bytes<uint4b_t, 128, 3>() == 61696,
    "4-bit, three stages");
static_assert(shared_bytes<uint4b_t, 32, 4>() == 33024 && shared_bytes<uint4b_t, 64, 4>() == 49408
        && shared_bytes<uint4b_t, 128, 4>() == 82176,
    "4-bit, four stages");

// The three regions in order, the scale row last and held once.
template <typename ElementB, int TileM, int Stages>
constexpr bool regions_in_order()
{
    using Storage = typename MainLoop<ElementB, TileM, Stages>::SharedStorage;
    int const bits = cutlass::sizeof_bits<ElementB>::value;
    return offsetof(Storage, a_stages) == 0 && offsetof(Storage, b_stages) == size_t(128 * TileM * Stages)
        && offsetof(Storage, scale_row) == size_t(128 * TileM * Stages + 1024 * bits * Stages)
        && sizeof(Storage) - offsetof(Storage, scale_row) == 256;
}
static_assert(regions_in_order<uint8_t, 32, 2>() && regions_in_order<uint8_t, 128, 4>()
        && regions_in_order<uint4b_t, 64, 3>() && regions_in_order<uint4b_t, 128, 4>(),
    "a_stages, b_stages, scale_row");

// Work per thread and warp.
template <typename ElementB, int TileM>
constexpr bool work_split()
{
    using Mma = MainLoop<ElementB, TileM, 3>;
    int const bits = cutlass::sizeof_bits<ElementB>::value;
    return Mma::IteratorA::ThreadMap::Iterations::kCount == TileM / 16
        && Mma::IteratorB::ThreadMap::Iterations::kCount == (bits == 8 ? 4 : 2)
        && Mma::SmemIteratorB::ThreadMap::Iterations::kCount == (bits == 8 ? 4 : 2)
        && Mma::IteratorScale::ThreadMap::kThreads == 16 && Mma::kInterleave == 16 / bits
        && Mma::Base::WarpCount::kM == 1 && Mma::Base::WarpCount::kN == 4 && Mma::Base::kWarpGemmIterations == 4
        && Mma::Operator::FragmentC::kElements == TileM
        && Mma::Operator::MmaIterations::kCount * Mma::Base::kWarpGemmIterations == TileM / 16 * 16
        && sizeof(typename Mma::Operator::FragmentB) == 16;
}
static_assert(work_split<uint8_t, 32>() && work_split<uint8_t, 64>() && work_split<uint8_t, 128>()
        && work_split<uint4b_t, 32>() && work_split<uint4b_t, 64>() && work_split<uint4b_t, 128>(),
    "accesses per thread, warps, accumulators");

// The iterator parameter records of the kernel's parameter block: four 64-bit
// words each.
static_assert(sizeof(typename MainLoop<uint8_t, 32, 2>::IteratorA::Params) == 32
        && sizeof(typename MainLoop<uint8_t, 32, 2>::IteratorB::Params) == 32
        && sizeof(typename MainLoop<uint4b_t, 128, 4>::IteratorB::Params) == 32
        && sizeof(typename MainLoop<uint8_t, 32, 2>::IteratorScale::Params) == 32,
    "32-byte iterator records");

template <typename Params>
std::vector<int64_t> words_of(Params const& params)
{
    std::vector<int64_t> words(4);
    std::memcpy(words.data(), &params, 32);
    return words;
}

TEST(IteratorParameterRecords, HoldTheLeadingDimensionAndByteIncrements)
{
    int64_t const lda = 4096, ldb = 2 * 4096, ldb4 = 4 * 4096;
    EXPECT_EQ(words_of(typename MainLoop<uint4b_t, 32, 3>::IteratorA::Params(RowMajor(lda))),
        (std::vector<int64_t>{lda, 8 * lda, 128 - 8 * lda, 128}));
    EXPECT_EQ(words_of(typename MainLoop<uint8_t, 128, 3>::IteratorA::Params(RowMajor(lda))),
        (std::vector<int64_t>{lda, 8 * lda, 128 - 8 * lda * (128 / 16 - 1), 128}));
    EXPECT_EQ(words_of(typename MainLoop<uint8_t, 64, 2>::IteratorB::Params(ColumnMajor(ldb))),
        (std::vector<int64_t>{ldb, 4 * ldb, 128 - 12 * ldb, 128}));
    EXPECT_EQ(words_of(typename MainLoop<uint4b_t, 32, 4>::IteratorB::Params(ColumnMajor(ldb4))),
        (std::vector<int64_t>{ldb4, 2 * ldb4, 128 - 2 * ldb4, 128}));
    EXPECT_EQ(words_of(typename MainLoop<uint4b_t, 32, 4>::IteratorScale::Params(RowMajor(0))),
        (std::vector<int64_t>{0, 0, 0, 0}));
}

// CUTLASS's tensor-op epilogue over the warp-level multiply: the composition
// the kernels use (16x8x16 on 8.x, 16x8x8 on Turing), with its staging area
// inside the multistage main loop's shared memory.
template <typename ElementB, int TileM, int Stages, typename Tag, int InstructionK = 16>
struct EpilogueOf
{
    using Mma = MainLoop<ElementB, TileM, Stages>;
    using WarpMma = typename cutlass::gemm::threadblock::DqMmaCoreTensorOp<ElementB, GemmShape<TileM, 128, 64>,
        GemmShape<TileM, 32, 64>, GemmShape<16, 8, InstructionK>>::WarpMma;
    using Op = typename marrowcore::EpilogueOutputOp<half_t, 8, float, Tag>::Op;
    using Default
        = cutlass::epilogue::threadblock::DefaultEpilogueTensorOp<GemmShape<TileM, 128, 64>, WarpMma, 1, Op, 8>;
    using Epilogue = typename Default::Epilogue;
    using WarpShape = GemmShape<TileM, 32, 64>;
    using Instruction = GemmShape<16, 8, InstructionK>;

    static constexpr bool composed_as_expected()
    {
        using ThreadMap = cutlass::epilogue::threadblock::OutputTileOptimalThreadMap<
            cutlass::epilogue::threadblock::OutputTileShape<128, 8, 1, 1, 1>,
            cutlass::epilogue::threadblock::OutputTileShape<1, TileM / 8, 1, 1, TileM / 8>, 128, 8, 16>;
        return std::is_same<typename Default::OutputTileThreadMap, ThreadMap>::value
            && std::is_same<typename Default::AccumulatorFragmentIterator,
                cutlass::epilogue::warp::FragmentIteratorTensorOp<WarpShape, Instruction, float,
                    cutlass::Array<float, 4>, RowMajor>>::value
            && std::is_same<typename Default::WarpTileIterator,
                cutlass::epilogue::warp::TileIteratorTensorOpMixed<WarpShape, Instruction, float, 32, 16, 8,
                    8>>::value
            && std::is_same<typename Default::SharedLoadIterator,
                cutlass::epilogue::threadblock::SharedLoadIteratorMixed<typename ThreadMap::CompactedThreadMap,
                    float, 32, 16, 8, 8>>::value
            && std::is_same<typename Default::Padding, cutlass::MatrixShape<0, 8>>::value
            && Default::kFragmentsPerIteration == 2
            && sizeof(typename Epilogue::SharedStorage) <= sizeof(typename Mma::SharedStorage);
    }
};

template <typename ElementB, int TileM, int Stages>
constexpr bool every_tag_composes()
{
    return EpilogueOf<ElementB, TileM, Stages, marrowcore::EpilogueOpNoBias>::composed_as_expected()
        && EpilogueOf<ElementB, TileM, Stages, marrowcore::EpilogueOpBias>::composed_as_expected()
        && EpilogueOf<ElementB, TileM, Stages, marrowcore::EpilogueOpBiasReLU>::composed_as_expected()
        && EpilogueOf<ElementB, TileM, Stages, marrowcore::EpilogueOpBiasSilu>::composed_as_expected()
        && EpilogueOf<ElementB, TileM, Stages, marrowcore::EpilogueOpBiasMcGelu>::composed_as_expected();
}

// The smallest main loops (two stages) hold the largest epilogue staging area.
static_assert(EpilogueOf<uint8_t, 32, 2, marrowcore::EpilogueOpBias, 8>::composed_as_expected()
        && EpilogueOf<uint4b_t, 128, 2, marrowcore::EpilogueOpBiasMcGelu, 8>::composed_as_expected(),
    "Turing warp-level multiply");
static_assert(every_tag_composes<uint8_t, 32, 2>() && every_tag_composes<uint8_t, 64, 2>()
        && every_tag_composes<uint8_t, 128, 2>() && every_tag_composes<uint4b_t, 32, 2>()
        && every_tag_composes<uint4b_t, 64, 2>() && every_tag_composes<uint4b_t, 128, 2>(),
    "tensor-op epilogue over the warp-level multiply");

// Unrolled output loop for the light operators only.
static_assert(cutlass::epilogue::threadblock::IsEpilogueFunctorHeavy<
                  EpilogueOf<uint8_t, 32, 2, marrowcore::EpilogueOpBiasSilu>::Op>::value
        && cutlass::epilogue::threadblock::IsEpilogueFunctorHeavy<
            EpilogueOf<uint8_t, 32, 2, marrowcore::EpilogueOpBiasMcGelu>::Op>::value
        && !cutlass::epilogue::threadblock::IsEpilogueFunctorHeavy<
            EpilogueOf<uint8_t, 32, 2, marrowcore::EpilogueOpBias>::Op>::value
        && !cutlass::epilogue::threadblock::IsEpilogueFunctorHeavy<
            EpilogueOf<uint8_t, 32, 2, marrowcore::EpilogueOpBiasReLU>::Op>::value,
    "heavy flags");

} // namespace
