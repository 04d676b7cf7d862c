// Compile-time facts of the GEMM blocks: the shared-memory budget of every main
// loop instantiation, the per-thread work of the thread maps and warps, the
// iterator parameter records the kernel's parameter block holds, the
// composition of the Turing and Volta two-stage main loops, and the composition of
// CUTLASS's tensor-op epilogue over the warp-level multiply and each output
// operator.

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

// ---- the Turing two-stage main loops ----

template <typename ElementB, int TileM>
using TuringMainLoop = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, RowMajor, ElementB, ColumnMajor,
    half_t, float, cutlass::arch::Sm75, GemmShape<TileM, 128, 64>, GemmShape<TileM, 32, 64>, GemmShape<16, 8, 8>,
    2>::ThreadblockMma;

// The thirteen arguments, spelled out.
template <typename ElementB, int TileM>
constexpr bool turing_main_loop_composed()
{
    namespace tb = cutlass::transform::threadblock;
    using cutlass::MatrixShape;
    using cutlass::layout::PitchLinearShape;
    int const kBits = cutlass::sizeof_bits<ElementB>::value;
    int const I = 16 / kBits;
    int const kAccess = 128 / kBits;
    using MapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TileM>, 128,
        PitchLinearShape<8, 4>, 8>;
    using MapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64 * I, 128 / I>, 128,
        PitchLinearShape<8, 4>, kAccess>;
    using MapBShared = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, 128>, 128,
        PitchLinearShape<64 / kAccess, 32 / (64 / kAccess)>, kAccess>;
    using MapScale = cutlass::transform::PitchLinearStripminedThreadMap<PitchLinearShape<128, 1>, 16, 8>;
    using LayoutB = cutlass::layout::ColumnMajorTensorOpMultiplicandCrosswise<kBits, 64>;
    using LayoutA = cutlass::layout::RowMajorTensorOpMultiplicandCrosswise<16, 64>;
    using WarpMma = cutlass::gemm::warp::MmaTensorOpComputeBWithF16<GemmShape<TileM, 32, 64>, half_t, LayoutA,
        ElementB, LayoutB, float, RowMajor,
        cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<GemmShape<16, 8, 8>, 32, half_t, RowMajor, half_t,
                                                   ColumnMajor, float, RowMajor, cutlass::arch::OpMultiplyAdd>,
            MatrixShape<1, 1>>,
        GemmShape<16, 8, kAccess>, 1, false, bool>;
    using Scale = tb::PredicatedTileIterator<MatrixShape<1, 128>, half_t, RowMajor, 0, MapScale, 8>;
    using Expected = cutlass::gemm::threadblock::DqMmaPipelined<GemmShape<TileM, 128, 64>,
        tb::PredicatedTileIterator<MatrixShape<TileM, 64>, half_t, RowMajor, 1, MapA, 8>,
        tb::RegularTileIterator<MatrixShape<TileM, 64>, half_t, LayoutA, 0, MapA, 16>,
        tb::PredicatedTileIterator<MatrixShape<64 * I, 128 / I>, ElementB, ColumnMajor, 0, MapB, kAccess>,
        tb::RegularTileIterator<MatrixShape<64, 128>, ElementB, LayoutB, 1, MapBShared, 16>, Scale, Scale, float,
        RowMajor, cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>,
        cutlass::NumericArrayConverter<ElementB, ElementB, 64, cutlass::FloatRoundStyle::round_to_nearest,
            cutlass::transform::thread::UnaryTransform::Identity>,
        cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, kAccess>, bool>;
    return std::is_same<TuringMainLoop<ElementB, TileM>, Expected>::value;
}
static_assert(turing_main_loop_composed<uint8_t, 32>() && turing_main_loop_composed<uint8_t, 64>()
        && turing_main_loop_composed<uint8_t, 128>() && turing_main_loop_composed<uint4b_t, 32>()
        && turing_main_loop_composed<uint4b_t, 64>() && turing_main_loop_composed<uint4b_t, 128>(),
    "the six Turing main loops");

// Two stages of A and B without padding, then one row of scales.
template <typename ElementB, int TileM>
constexpr bool turing_buffers(size_t bytes)
{
    using Mma = TuringMainLoop<ElementB, TileM>;
    using Buffers = typename Mma::SharedBuffers;
    int const bits = cutlass::sizeof_bits<ElementB>::value;
    return sizeof(Buffers) == bytes && std::is_same<Buffers, typename Mma::SharedStorage>::value
        && offsetof(Buffers, a_stages) == 0 && offsetof(Buffers, b_stages) == size_t(2 * 128 * TileM)
        && offsetof(Buffers, scale_row) == size_t(2 * 128 * TileM + 2 * 1024 * bits) && Mma::kStages == 2
        && std::is_same<typename Mma::ArchTag, cutlass::arch::Sm75>::value;
}
static_assert(turing_buffers<uint8_t, 32>(24832) && turing_buffers<uint8_t, 64>(33024)
        && turing_buffers<uint8_t, 128>(49408) && turing_buffers<uint4b_t, 32>(16640)
        && turing_buffers<uint4b_t, 64>(24832) && turing_buffers<uint4b_t, 128>(41216),
    "a_stages, b_stages, scale_row");

// Per k-tile: M / 16 accesses of A, four (8-bit) or two (4-bit) of B; eight
// 16x8x8 steps, a B load step every two (8-bit) or four (4-bit) of them.
template <typename ElementB, int TileM>
constexpr bool turing_work_split()
{
    using Mma = TuringMainLoop<ElementB, TileM>;
    int const bits = cutlass::sizeof_bits<ElementB>::value;
    return Mma::IteratorA::ThreadMap::Iterations::kCount == TileM / 16
        && Mma::IteratorB::ThreadMap::Iterations::kCount == (bits == 8 ? 4 : 2)
        && Mma::IteratorB::Fragment::kElements == 64 && Mma::Base::kWarpGemmIterations == 8
        && Mma::Base::kExpansionFactor == (bits == 8 ? 2 : 4) && Mma::Operator::FragmentC::kElements == TileM
        && Mma::kInterleave == 16 / bits;
}
static_assert(turing_work_split<uint8_t, 32>() && turing_work_split<uint8_t, 128>()
        && turing_work_split<uint4b_t, 64>() && turing_work_split<uint4b_t, 128>(),
    "Turing accesses per thread and steps per k-tile");

// ---- the Volta two-stage main loops ----

template <typename ElementB, int TileM>
using VoltaMainLoop = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, RowMajor, ElementB, RowMajor, half_t,
    float, cutlass::arch::Sm70, GemmShape<TileM, 128, 64>, GemmShape<TileM, 32, 64>, GemmShape<8, 8, 4>,
    2>::ThreadblockMma;

// The thirteen arguments, spelled out: CUTLASS's Volta pieces for half A and B,
// the weights in the B global iterator and the converter after the global load.
template <typename ElementB, int TileM>
constexpr bool volta_main_loop_composed()
{
    namespace tb = cutlass::transform::threadblock;
    using cutlass::MatrixShape;
    using cutlass::layout::PitchLinearShape;
    using MapA = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<64, TileM>, 128,
        PitchLinearShape<4, 8>, 8>;
    using MapB = cutlass::transform::PitchLinearWarpRakedThreadMap<PitchLinearShape<128, 64>, 128,
        PitchLinearShape<8, 4>, 8>;
    using MapScale = cutlass::transform::PitchLinearStripminedThreadMap<PitchLinearShape<128, 1>, 16, 8>;
    using LayoutA = cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>;
    using LayoutB = cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>;
    using WarpMma = cutlass::gemm::warp::MmaVoltaTensorOp<GemmShape<TileM, 32, 64>, half_t, LayoutA, half_t, LayoutB,
        float, RowMajor,
        cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<GemmShape<16, 16, 4>, 32, half_t, RowMajor, half_t,
                                                   RowMajor, float, RowMajor, cutlass::arch::OpMultiplyAdd>,
            MatrixShape<1, 1>>,
        bool>;
    using Scale = tb::PredicatedTileIterator<MatrixShape<1, 128>, half_t, RowMajor, 0, MapScale, 8>;
    using Expected = cutlass::gemm::threadblock::DqMmaPipelined<GemmShape<TileM, 128, 64>,
        tb::PredicatedTileIterator<MatrixShape<TileM, 64>, half_t, RowMajor, 1, MapA, 8>,
        tb::RegularTileIterator<MatrixShape<TileM, 64>, half_t, LayoutA, 0, MapA, 16>,
        tb::PredicatedTileIterator<MatrixShape<64, 128>, ElementB, RowMajor, 0, MapB, 8>,
        tb::RegularTileIterator<MatrixShape<64, 128>, half_t, LayoutB, 0, MapB, 16>, Scale, Scale, float, RowMajor,
        cutlass::gemm::threadblock::MmaPolicy<WarpMma, MatrixShape<0, 0>, MatrixShape<0, 0>, 1>,
        cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, ElementB, 64>,
        cutlass::NumericArrayConverter<half_t, half_t, 8, cutlass::FloatRoundStyle::round_to_nearest,
            cutlass::transform::thread::UnaryTransform::Identity>,
        bool>;
    return std::is_same<VoltaMainLoop<ElementB, TileM>, Expected>::value;
}
static_assert(volta_main_loop_composed<uint8_t, 32>() && volta_main_loop_composed<uint8_t, 64>()
        && volta_main_loop_composed<uint8_t, 128>() && volta_main_loop_composed<uint4b_t, 32>()
        && volta_main_loop_composed<uint4b_t, 64>() && volta_main_loop_composed<uint4b_t, 128>(),
    "the six Volta main loops");

// B is held as half whatever the width: the same buffers for both.
template <typename ElementB, int TileM>
constexpr bool volta_buffers(size_t bytes)
{
    using Mma = VoltaMainLoop<ElementB, TileM>;
    using Buffers = typename Mma::SharedBuffers;
    return sizeof(Buffers) == bytes && offsetof(Buffers, a_stages) == 0
        && offsetof(Buffers, b_stages) == size_t(2 * 128 * TileM)
        && offsetof(Buffers, scale_row) == size_t(2 * 128 * TileM + 2 * 16384) && Mma::kStages == 2
        && std::is_same<typename Mma::ArchTag, cutlass::arch::Sm70>::value;
}
static_assert(volta_buffers<uint8_t, 32>(41216) && volta_buffers<uint8_t, 64>(49408)
        && volta_buffers<uint8_t, 128>(65792) && volta_buffers<uint4b_t, 32>(41216)
        && volta_buffers<uint4b_t, 64>(49408) && volta_buffers<uint4b_t, 128>(65792),
    "Volta a_stages, b_stages, scale_row");

// Per k-tile: M / 16 accesses of A, eight accesses of 8 weights of B (one
// converter call of 64); sixteen 4-deep steps, a B load at every step, whose
// 8 halves the dequantizer scales.
template <typename ElementB, int TileM>
constexpr bool volta_work_split()
{
    using Mma = VoltaMainLoop<ElementB, TileM>;
    return Mma::IteratorA::ThreadMap::Iterations::kCount == TileM / 16
        && Mma::IteratorB::ThreadMap::Iterations::kCount == 8 && Mma::IteratorB::AccessType::kElements == 8
        && Mma::IteratorB::Fragment::kElements == 64 && Mma::Base::kWarpGemmIterations == 16
        && Mma::Base::kExpansionFactor == 1 && Mma::Operator::FragmentB::kElements == 8
        && Mma::Operator::FragmentC::kElements == TileM && Mma::kInterleave == 1
        && Mma::Base::WarpCount::kN == 4 && Mma::Dequantizer::FragmentScale::kElements == 8;
}
static_assert(volta_work_split<uint8_t, 32>() && volta_work_split<uint8_t, 64>()
        && volta_work_split<uint8_t, 128>() && volta_work_split<uint4b_t, 32>()
        && volta_work_split<uint4b_t, 128>(),
    "Volta accesses per thread and steps per k-tile");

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

    // The two-stage loops' tile iterators hold the same records.
    EXPECT_EQ(words_of(typename TuringMainLoop<uint8_t, 128>::IteratorA::Params(RowMajor(lda))),
        words_of(typename MainLoop<uint8_t, 128, 3>::IteratorA::Params(RowMajor(lda))));
    EXPECT_EQ(words_of(typename TuringMainLoop<uint8_t, 64>::IteratorB::Params(ColumnMajor(ldb))),
        words_of(typename MainLoop<uint8_t, 64, 2>::IteratorB::Params(ColumnMajor(ldb))));
    EXPECT_EQ(words_of(typename TuringMainLoop<uint4b_t, 32>::IteratorB::Params(ColumnMajor(ldb4))),
        words_of(typename MainLoop<uint4b_t, 32, 4>::IteratorB::Params(ColumnMajor(ldb4))));
    static_assert(sizeof(typename TuringMainLoop<uint4b_t, 32>::IteratorB::Params) == 32
            && sizeof(typename TuringMainLoop<uint8_t, 128>::IteratorA::Params) == 32,
        "32-byte iterator records");

    // Volta: the row-major weights with stride n in elements and increments in
    // bytes of the width (4 K rows per strided step, 64 per k-tile); A with 8
    // rows per strided step of its 4 x 8 warp arrangement.
    int64_t const n = 4096;
    EXPECT_EQ(words_of(typename VoltaMainLoop<uint8_t, 64>::IteratorB::Params(RowMajor(n))),
        (std::vector<int64_t>{n, 4 * n, 64 * n - 12 * n, 64 * n}));
    EXPECT_EQ(words_of(typename VoltaMainLoop<uint4b_t, 32>::IteratorB::Params(RowMajor(n))),
        (std::vector<int64_t>{n, 2 * n, 32 * n - 6 * n, 32 * n}));
    EXPECT_EQ(words_of(typename VoltaMainLoop<uint8_t, 128>::IteratorA::Params(RowMajor(lda))),
        (std::vector<int64_t>{lda, 16 * lda, 128 - 48 * lda, 128}));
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
