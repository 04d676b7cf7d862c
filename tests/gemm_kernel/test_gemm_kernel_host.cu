// Host side of the mixed-type GEMM kernel types (Ampere-class, Turing, Volta):
// sizes of the argument record, parameter block and shared storage, the
// composition of the Turing and Volta kernels, the parameter block's byte layout, the
// adapter's grid and K-slice arithmetic and feasibility test, and the kernel's
// alignment test.

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adapter.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using cutlass::half_t;
using uint4b = cutlass::uint4b_t;

template <typename W, typename Tag, int M, int Stages>
using KernelOf = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, cutlass::arch::Sm80, Tag,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Stages>::GemmKernel;

template <typename Kernel>
using AdapterOf = cutlass::gemm::device::GemmFpAIntBAdapter<Kernel>;

// ---- sizes ----

template <typename W, int M, int Stages>
constexpr int shared_bytes()
{
    return Stages * (M * 128 + 8192 * cutlass::sizeof_bits<W>::value / 8) + 256;
}

template <typename W, typename Tag, int M, int Stages>
constexpr bool sizes_hold(int params, int arguments)
{
    using K = KernelOf<W, Tag, M, Stages>;
    return sizeof(typename K::Params) == size_t(params) && sizeof(typename K::Arguments) == size_t(arguments)
        && sizeof(typename K::SharedStorage) == size_t(shared_bytes<W, M, Stages>()) && K::kThreadCount == 128;
}

template <typename Tag, int Params, int Arguments>
constexpr bool all_shapes_hold()
{
    return sizes_hold<uint8_t, Tag, 32, 2>(Params, Arguments) && sizes_hold<uint8_t, Tag, 32, 3>(Params, Arguments)
        && sizes_hold<uint8_t, Tag, 32, 4>(Params, Arguments) && sizes_hold<uint8_t, Tag, 64, 2>(Params, Arguments)
        && sizes_hold<uint8_t, Tag, 64, 3>(Params, Arguments) && sizes_hold<uint8_t, Tag, 64, 4>(Params, Arguments)
        && sizes_hold<uint8_t, Tag, 128, 2>(Params, Arguments) && sizes_hold<uint8_t, Tag, 128, 3>(Params, Arguments)
        && sizes_hold<uint8_t, Tag, 128, 4>(Params, Arguments) && sizes_hold<uint4b, Tag, 32, 2>(Params, Arguments)
        && sizes_hold<uint4b, Tag, 32, 3>(Params, Arguments) && sizes_hold<uint4b, Tag, 32, 4>(Params, Arguments)
        && sizes_hold<uint4b, Tag, 64, 2>(Params, Arguments) && sizes_hold<uint4b, Tag, 64, 3>(Params, Arguments)
        && sizes_hold<uint4b, Tag, 64, 4>(Params, Arguments) && sizes_hold<uint4b, Tag, 128, 2>(Params, Arguments)
        && sizes_hold<uint4b, Tag, 128, 3>(Params, Arguments) && sizes_hold<uint4b, Tag, 128, 4>(Params, Arguments);
}

// Parameter block, argument record and shared storage of all 90 instances.
static_assert(all_shapes_hold<marrowcore::EpilogueOpNoBias, 432, 192>(), "EpilogueOpNoBias sizes");
static_assert(all_shapes_hold<marrowcore::EpilogueOpBias, 432, 192>(), "EpilogueOpBias sizes");
static_assert(all_shapes_hold<marrowcore::EpilogueOpBiasReLU, 408, 168>(), "EpilogueOpBiasReLU sizes");
static_assert(all_shapes_hold<marrowcore::EpilogueOpBiasSilu, 400, 160>(), "EpilogueOpBiasSilu sizes");
static_assert(all_shapes_hold<marrowcore::EpilogueOpBiasMcGelu, 400, 160>(), "EpilogueOpBiasMcGelu sizes");

template <typename Arch, typename W, typename Tag, int M>
using TwoStageKernelOf = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, Arch, Tag,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, 2>::GemmKernel;

// The epilogue of a two-stage kernel K of tile height M: predicated stores of
// half outputs over ThreadMap and the output operator of Tag, with an
// architecture's warp fragment, staging and shared-memory load iterators,
// padding, fragments per partition and unroll.
template <typename K, typename Tag, int M, typename ThreadMap, typename FragmentIterator, typename WarpTileIterator,
    typename SharedLoadIterator, typename Padding, int FragmentsPerPartition, int Unroll>
using TwoStageEpilogue = cutlass::epilogue::threadblock::Epilogue<cutlass::gemm::GemmShape<M, 128, 64>,
    typename K::Mainloop::Operator, 1,
    cutlass::epilogue::threadblock::PredicatedTileIterator<ThreadMap, half_t, false, cutlass::layout::NoPermute, false>,
    FragmentIterator, WarpTileIterator, SharedLoadIterator,
    typename marrowcore::EpilogueOutputOp<half_t, 8, float, Tag>::Op, Padding, FragmentsPerPartition, Unroll>;

// The two-stage main loop of an architecture for weights W in LayoutB.
template <typename Arch, typename W, typename LayoutB, int M, typename Instruction>
using TwoStageMainLoop = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, cutlass::layout::RowMajor, W,
    LayoutB, half_t, float, Arch, cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>,
    Instruction, 2>::ThreadblockMma;

// What every two-stage kernel K holds beside its epilogue and main loop: its
// architecture tag, the identity swizzle, the serial reduction of split-K, the
// sizes of parameter block, argument record and shared storage (the epilogue's
// within the main loop's), 128 threads and K slices of 128 bits of weights W.
template <typename K, typename W, typename Arch, typename Epilogue, typename MainLoop>
constexpr bool two_stage_kernel_holds(int params, int arguments, int shared)
{
    return std::is_same<typename K::ThreadblockEpilogue, Epilogue>::value
        && std::is_same<typename K::Mainloop, MainLoop>::value && std::is_same<typename K::ArchTag, Arch>::value
        && std::is_same<typename K::Swizzle, cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>>::value
        && K::kSerialReduction && sizeof(typename K::Params) == size_t(params)
        && sizeof(typename K::Arguments) == size_t(arguments) && sizeof(typename K::SharedStorage) == size_t(shared)
        && sizeof(typename K::ThreadblockEpilogue::SharedStorage) <= sizeof(typename K::Mainloop::SharedStorage)
        && K::kThreadCount == 128 && K::kSplitKAlignment == 128 / cutlass::sizeof_bits<W>::value;
}

// Every weight width and tile of a two-stage family (`Family::holds`) with
// one epilogue; `shared` is the storage of the 8-bit tiles 32, 64 and 128,
// then of the 4-bit ones.
template <typename Family, typename Tag, int Unroll, int Params, int Arguments>
constexpr bool every_shape_holds(int const (&shared)[6])
{
    return Family::template holds<uint8_t, Tag, 32, Unroll>(Params, Arguments, shared[0])
        && Family::template holds<uint8_t, Tag, 64, Unroll>(Params, Arguments, shared[1])
        && Family::template holds<uint8_t, Tag, 128, Unroll>(Params, Arguments, shared[2])
        && Family::template holds<uint4b, Tag, 32, Unroll>(Params, Arguments, shared[3])
        && Family::template holds<uint4b, Tag, 64, Unroll>(Params, Arguments, shared[4])
        && Family::template holds<uint4b, Tag, 128, Unroll>(Params, Arguments, shared[5]);
}

// ... and with every epilogue: the Ampere-class sizes of parameter block and
// argument record, the epilogue unrolled but for SiLU and GELU.
template <typename Family>
constexpr bool every_epilogue_and_shape_holds(int const (&shared)[6])
{
    return every_shape_holds<Family, marrowcore::EpilogueOpNoBias, 1, 432, 192>(shared)
        && every_shape_holds<Family, marrowcore::EpilogueOpBias, 1, 432, 192>(shared)
        && every_shape_holds<Family, marrowcore::EpilogueOpBiasReLU, 1, 408, 168>(shared)
        && every_shape_holds<Family, marrowcore::EpilogueOpBiasSilu, 0, 400, 160>(shared)
        && every_shape_holds<Family, marrowcore::EpilogueOpBiasMcGelu, 0, 400, 160>(shared);
}

// The 30 Turing kernels: the two-stage main loop, CUTLASS's tensor-op epilogue
// over the 16x8x8 multiply with the mixed-precision staging iterators, and the
// Ampere-class sizes of argument record and parameter block.
struct TuringKernels
{
    template <typename W, typename Tag, int M, int Unroll>
    static constexpr bool holds(int params, int arguments, int shared)
    {
        namespace ep = cutlass::epilogue;
        using K = TwoStageKernelOf<cutlass::arch::Sm75, W, Tag, M>;
        using Warp = cutlass::gemm::GemmShape<M, 32, 64>;
        using Instruction = cutlass::gemm::GemmShape<16, 8, 8>;
        using ThreadMap = ep::threadblock::OutputTileOptimalThreadMap<
            ep::threadblock::OutputTileShape<128, 8, 1, 1, 1>, ep::threadblock::OutputTileShape<1, M / 8, 1, 1, M / 8>,
            128, 8, 16>;
        using Epilogue = TwoStageEpilogue<K, Tag, M, ThreadMap,
            ep::warp::FragmentIteratorTensorOp<Warp, Instruction, float, cutlass::Array<float, 4>,
                cutlass::layout::RowMajor>,
            ep::warp::TileIteratorTensorOpMixed<Warp, Instruction, float, 32, 16, 8, 8>,
            ep::threadblock::SharedLoadIteratorMixed<typename ThreadMap::CompactedThreadMap, float, 32, 16, 8, 8>,
            cutlass::MatrixShape<0, 8>, 2, Unroll>;
        using MainLoop = TwoStageMainLoop<cutlass::arch::Sm75, W, cutlass::layout::ColumnMajor, M, Instruction>;
        return two_stage_kernel_holds<K, W, cutlass::arch::Sm75, Epilogue, MainLoop>(params, arguments, shared)
            && K::kAlignmentBBytes == 128 / 8 * (8 / cutlass::sizeof_bits<W>::value);
    }
};

constexpr int kTuringShared[6] = {24832, 33024, 49408, 16640, 24832, 41216};
static_assert(every_epilogue_and_shape_holds<TuringKernels>(kTuringShared), "Turing kernels");

// The 30 Volta kernels: the two-stage main loop over CUTLASS's Volta pieces,
// CUTLASS's Volta tensor-op epilogue (thread map OutputTileShape<128, 4, 4, 1, 1>
// with counts <1, 2, M / 32, 1, M / 16>, the Volta fragment and staging
// iterators, padding <0, 2>, one fragment per partition), the same argument
// record and parameter block, B row-major on 8-byte addresses, no interleave.
struct VoltaKernels
{
    template <typename W, typename Tag, int M, int Unroll>
    static constexpr bool holds(int params, int arguments, int shared)
    {
        namespace ep = cutlass::epilogue;
        using K = TwoStageKernelOf<cutlass::arch::Sm70, W, Tag, M>;
        using Warp = cutlass::gemm::GemmShape<M, 32, 64>;
        using Interleaved = cutlass::gemm::GemmShape<32, 32, 4>;
        using ThreadMap = ep::threadblock::OutputTileOptimalThreadMap<
            ep::threadblock::OutputTileShape<128, 4, 4, 1, 1>,
            ep::threadblock::OutputTileShape<1, 2, M / 32, 1, M / 16>, 128, 8, 16>;
        using Epilogue = TwoStageEpilogue<K, Tag, M, ThreadMap,
            ep::warp::FragmentIteratorVoltaTensorOp<Warp, Interleaved, float, cutlass::layout::RowMajor>,
            ep::warp::TileIteratorVoltaTensorOp<Warp, Interleaved, float, cutlass::layout::RowMajor>,
            ep::threadblock::SharedLoadIterator<typename ThreadMap::CompactedThreadMap, float, 8>,
            cutlass::MatrixShape<0, 2>, 1, Unroll>;
        using MainLoop = TwoStageMainLoop<cutlass::arch::Sm70, W, cutlass::layout::RowMajor, M,
            cutlass::gemm::GemmShape<8, 8, 4>>;
        return two_stage_kernel_holds<K, W, cutlass::arch::Sm70, Epilogue, MainLoop>(params, arguments, shared)
            && K::kAlignmentBBytes == 8 && K::kAlignmentB == 8 && K::kInterleave == 1
            && std::is_same<typename K::LayoutB, cutlass::layout::RowMajor>::value;
    }
};

constexpr int kVoltaShared[6] = {41216, 49408, 65792, 41216, 49408, 65792};
static_assert(every_epilogue_and_shape_holds<VoltaKernels>(kVoltaShared), "Volta kernels");

// No image of this build carries Sm70 bodies: the range of images is 7.0 to 7.4.
static_assert(cutlass::gemm::kernel::detail::ArchRange<cutlass::arch::Sm70>::kMin == 700
        && cutlass::gemm::kernel::detail::ArchRange<cutlass::arch::Sm70>::kEnd == 750
        && cutlass::gemm::kernel::detail::ArchRange<cutlass::arch::Sm75>::kEnd == 800,
    "Sm70 bodies only in 7.0 to 7.4 images");

static_assert(KernelOf<uint8_t, marrowcore::EpilogueOpNoBias, 32, 2>::kInterleave == 2, "8-bit interleave");
static_assert(KernelOf<uint4b, marrowcore::EpilogueOpNoBias, 32, 2>::kInterleave == 4, "4-bit interleave");
static_assert(KernelOf<uint8_t, marrowcore::EpilogueOpNoBias, 32, 2>::kSplitKAlignment == 16, "8-bit K slices");
static_assert(KernelOf<uint4b, marrowcore::EpilogueOpNoBias, 32, 2>::kSplitKAlignment == 32, "4-bit K slices");

// ---- parameter block layout ----

template <typename T>
T word_at(void const* block, size_t offset)
{
    T value;
    std::memcpy(&value, static_cast<char const*>(block) + offset, sizeof(T));
    return value;
}

template <typename K>
typename K::Arguments arguments(int m, int n, int k, int split)
{
    typename K::Arguments args;
    args.problem_size = cutlass::gemm::GemmCoord(m, n, k);
    args.a_ref = {reinterpret_cast<half_t*>(0x1000), int64_t(k)};
    args.b_ref = {reinterpret_cast<typename K::ElementB*>(0x2000), int64_t(k) * K::kInterleave};
    args.scale_ref = {reinterpret_cast<half_t*>(0x3000), int64_t(0)};
    args.c_ref = {reinterpret_cast<half_t*>(0x4000), int64_t(0)};
    args.d_ref = {reinterpret_cast<half_t*>(0x5000), int64_t(n)};
    args.batch_count = split;
    return args;
}

template <typename K>
void check_layout(size_t record, size_t params_bytes)
{
    auto args = arguments<K>(300, 1024, 2048, 4);
    args.c_ref = {reinterpret_cast<half_t*>(0x4000), int64_t(1024)};
    // The index pointers are copied although the kernel never reads them.
    args.a_gather_indices = reinterpret_cast<int const*>(0x7100);
    args.b_gather_indices = reinterpret_cast<int const*>(0x7200);
    args.d_scatter_indices = reinterpret_cast<int const*>(0x7300);
    args.epilogue_params = typename K::EpilogueOutputOp::Params(1.0f, 0.0f);
    auto const grid = AdapterOf<K>::get_grid_shape(args);
    typename K::Params const params(args, grid.tiled_shape, grid.k_slice_size, reinterpret_cast<void*>(0x6000));
    void const* p = &params;
    ASSERT_EQ(sizeof(params), params_bytes);

    int const tiles_m = (300 + K::ThreadblockShape::kM - 1) / K::ThreadblockShape::kM;
    int const expected_ints[] = {300, 1024, 2048, tiles_m, 8, 4, 0};
    for (size_t i = 0; i < 7; ++i)
    {
        EXPECT_EQ(word_at<int32_t>(p, 4 * i), expected_ints[i]) << "int32 at " << 4 * i;
    }
    struct Word
    {
        size_t offset;
        int64_t value;
    };
    Word const words[] = {
        {32, 2048},                  // A leading dimension
        {64, 0x1000},                // A
        {72, 2048},
        {80, 2048 * K::kInterleave}, // weight view leading dimension
        {112, 0x2000},
        {120, 2048 * K::kInterleave},
        {128, 0},                    // scale iterator: all zero
        {136, 0},
        {144, 0},
        {152, 0},
        {160, 0x3000},
        {168, 0},
        {176, 2 * 1024},             // C row stride in bytes
        {240, 0x4000},
        {248, 1024},
        {256, 2 * 1024},             // D row stride in bytes
        {320, 0x5000},
        {328, 1024},
        {336 + record, 0x6000},      // semaphores
        {336 + record + 16, 0x7100}, // index pointers
        {336 + record + 24, 0x7200},
        {336 + record + 32, 0x7300},
    };
    for (Word const& w : words)
    {
        EXPECT_EQ(word_at<int64_t>(p, w.offset), w.value) << "int64 at " << w.offset;
    }
    EXPECT_EQ(word_at<int32_t>(p, 336 + record + 8), 512) << "k_slice_size";
    // The output operator's record is copied byte for byte.
    EXPECT_EQ(std::memcmp(static_cast<char const*>(p) + 336, &args.epilogue_params, record), 0);
}

TEST(GemmKernelHost, ParameterBlockLayout)
{
    check_layout<KernelOf<uint8_t, marrowcore::EpilogueOpNoBias, 64, 3>>(56, 432);
    check_layout<KernelOf<uint4b, marrowcore::EpilogueOpBias, 128, 4>>(56, 432);
    check_layout<KernelOf<uint8_t, marrowcore::EpilogueOpBiasReLU, 32, 2>>(32, 408);
    check_layout<KernelOf<uint4b, marrowcore::EpilogueOpBiasSilu, 64, 2>>(24, 400);
    check_layout<KernelOf<uint8_t, marrowcore::EpilogueOpBiasMcGelu, 128, 3>>(24, 400);
}

// ---- grid and K slices ----

using Int8Kernel = KernelOf<uint8_t, marrowcore::EpilogueOpNoBias, 32, 3>;
using Int4Kernel = KernelOf<uint4b, marrowcore::EpilogueOpNoBias, 32, 3>;
using Int8Tall = KernelOf<uint8_t, marrowcore::EpilogueOpBias, 128, 2>;

struct GridCase
{
    char const* name;
    std::function<AdapterOf<Int8Kernel>::GridShape(int, int, int, int)> grid;
    std::function<size_t(int, int, int, int)> workspace;
    int m, n, k, split;
    int tiles_m, tiles_n, slices, k_slice;
    size_t workspace_bytes;
};

template <typename K>
GridCase grid_case(char const* name, int m, int n, int k, int split, int tiles_m, int tiles_n, int slices, int k_slice,
    size_t workspace_bytes)
{
    auto grid = [](int m_, int n_, int k_, int s_) {
        auto const g = AdapterOf<K>::get_grid_shape(arguments<K>(m_, n_, k_, s_));
        AdapterOf<Int8Kernel>::GridShape out;
        out.tiled_shape = g.tiled_shape;
        out.k_slice_size = g.k_slice_size;
        return out;
    };
    auto workspace = [](int m_, int n_, int k_, int s_) {
        return AdapterOf<K>::get_workspace_size(arguments<K>(m_, n_, k_, s_));
    };
    return {name, grid, workspace, m, n, k, split, tiles_m, tiles_n, slices, k_slice, workspace_bytes};
}

TEST(GemmKernelHost, GridAndKSliceArithmetic)
{
    GridCase const cases[] = {
        grid_case<Int8Kernel>("one slice", 100, 4096, 4096, 1, 4, 32, 1, 4096, 0),
        grid_case<Int8Kernel>("two slices", 100, 4096, 4096, 2, 4, 32, 2, 2048, 512),
        grid_case<Int8Tall>("four slices", 300, 1000, 4096, 4, 3, 8, 4, 1024, 4 * 3 * 8),
        grid_case<Int8Kernel>("slice rounded to 16", 32, 128, 104, 3, 1, 1, 3, 48, 4),
        grid_case<Int4Kernel>("slice rounded to 32", 32, 128, 104, 3, 1, 1, 2, 64, 4),
        grid_case<Int4Kernel>("one slice of k rounded to 32", 32, 128, 100, 1, 1, 1, 1, 128, 0),
        grid_case<Int8Kernel>("k = 0", 64, 256, 0, 3, 2, 2, 3, 0, 16),
        grid_case<Int8Kernel>("k = 0, one slice", 64, 256, 0, 1, 2, 2, 1, 0, 0),
        grid_case<Int8Kernel>("partial tiles", 33, 129, 64, 1, 2, 2, 1, 64, 0),
        grid_case<Int8Kernel>("no rows", 0, 256, 128, 2, 0, 2, 2, 64, 0),
        // Ceilings without 32-bit overflow near the top of the range.
        grid_case<Int8Kernel>("largest m", 2147483647, 128, 64, 1, 67108864, 1, 1, 64, 0),
        grid_case<Int8Kernel>("largest k", 32, 128, 2147483584, 2, 1, 1, 2, 1073741792, 4),
    };
    for (GridCase const& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto const g = c.grid(c.m, c.n, c.k, c.split);
        EXPECT_EQ(g.tiled_shape.m(), c.tiles_m);
        EXPECT_EQ(g.tiled_shape.n(), c.tiles_n);
        EXPECT_EQ(g.tiled_shape.k(), c.slices);
        EXPECT_EQ(g.k_slice_size, c.k_slice);
        EXPECT_EQ(c.workspace(c.m, c.n, c.k, c.split), c.workspace_bytes);
    }
}

TEST(GemmKernelHost, WorkspaceIsComputedInSixtyFourBits)
{
    // 65535 x 65535 tiles: 4 * 2^32 bytes and more.
    auto const args = arguments<Int8Kernel>(65535 * 32, 65535 * 128, 128, 2);
    EXPECT_EQ(AdapterOf<Int8Kernel>::get_workspace_size(args), size_t(4) * 65535 * 65535);
}

TEST(GemmKernelHost, FeasibilityGridLimitThenAlignment)
{
    using Adapter = AdapterOf<Int8Kernel>;
    struct Case
    {
        char const* name;
        int m, n, k, split;
        cutlass::Status status;
    };
    Case const cases[] = {
        {"65535 column tiles", 64, 8388480, 64, 1, cutlass::Status::kSuccess},
        {"65536 column tiles", 64, 8388608, 64, 1, cutlass::Status::kErrorInvalidProblem},
        {"any number of row tiles", 2147483647, 128, 64, 1, cutlass::Status::kSuccess},
        {"65535 slices", 64, 128, 65535 * 16, 65535, cutlass::Status::kSuccess},
        {"65536 slices", 64, 128, 65536 * 16, 65536, cutlass::Status::kErrorInvalidProblem},
        {"split factor 0", 64, 128, 64, 0, cutlass::Status::kErrorInvalidProblem},
        {"split factor -2", 64, 128, 64, -2, cutlass::Status::kErrorInvalidProblem},
        {"grid before alignment", 64, 8388612, 64, 1, cutlass::Status::kErrorInvalidProblem},
        {"n = 100", 64, 100, 64, 1, cutlass::Status::kErrorMisalignedOperand},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Adapter::can_implement(arguments<Int8Kernel>(c.m, c.n, c.k, c.split)), c.status);
    }
}

// ---- alignment ----

template <typename K>
cutlass::Status alignment_with(std::function<void(typename K::Arguments&)> const& change)
{
    auto args = arguments<K>(64, 256, 128, 1);
    change(args);
    return K::check_alignment(args);
}

TEST(GemmKernelHost, AlignmentNeedsWholeSixteenByteAccesses)
{
    using A8 = Int8Kernel::Arguments;
    using A4 = Int4Kernel::Arguments;
    auto const ok = cutlass::Status::kSuccess;
    auto const bad = cutlass::Status::kErrorMisalignedOperand;
    auto at = [](uintptr_t a) { return reinterpret_cast<half_t*>(a); };
    struct Case
    {
        char const* name;
        cutlass::Status status;
        cutlass::Status actual;
    };
    Case const cases[] = {
        {"as the launcher fills it", ok, alignment_with<Int8Kernel>([](A8&) {})},
        {"A on 8 bytes", bad, alignment_with<Int8Kernel>([&](A8& a) { a.a_ref.reset(at(0x1008)); })},
        {"scales on 8 bytes", bad, alignment_with<Int8Kernel>([&](A8& a) { a.scale_ref.reset(at(0x3008)); })},
        {"bias on 8 bytes", bad, alignment_with<Int8Kernel>([&](A8& a) { a.c_ref.reset(at(0x4008)); })},
        {"output on 8 bytes", bad, alignment_with<Int8Kernel>([&](A8& a) { a.d_ref.reset(at(0x5008)); })},
        {"A on 16 bytes", ok, alignment_with<Int8Kernel>([&](A8& a) { a.a_ref.reset(at(0x1010)); })},
        {"null bias", ok, alignment_with<Int8Kernel>([&](A8& a) { a.c_ref.reset(nullptr); })},
        {"int8 weights on 16 bytes", ok,
            alignment_with<Int8Kernel>([](A8& a) { a.b_ref.reset(reinterpret_cast<uint8_t*>(0x2010)); })},
        {"int8 weights on 8 bytes", bad,
            alignment_with<Int8Kernel>([](A8& a) { a.b_ref.reset(reinterpret_cast<uint8_t*>(0x2008)); })},
        {"int4 weights on 32 bytes", ok,
            alignment_with<Int4Kernel>([](A4& a) { a.b_ref.reset(reinterpret_cast<uint4b*>(0x2020)); })},
        {"int4 weights on 16 bytes", bad,
            alignment_with<Int4Kernel>([](A4& a) { a.b_ref.reset(reinterpret_cast<uint4b*>(0x2010)); })},
        {"bias stride 4", bad, alignment_with<Int8Kernel>([](A8& a) { a.c_ref.stride(0) = 4; })},
        {"bias stride 8", ok, alignment_with<Int8Kernel>([](A8& a) { a.c_ref.stride(0) = 8; })},
        {"output stride 100", bad, alignment_with<Int8Kernel>([](A8& a) { a.d_ref.stride(0) = 100; })},
        {"A stride 100", bad, alignment_with<Int8Kernel>([](A8& a) { a.a_ref.stride(0) = 100; })},
        {"int8 weight stride 8", bad, alignment_with<Int8Kernel>([](A8& a) { a.b_ref.stride(0) = 8; })},
        {"int4 weight stride 16", bad, alignment_with<Int4Kernel>([](A4& a) { a.b_ref.stride(0) = 16; })},
        {"scale stride 8", ok, alignment_with<Int8Kernel>([](A8& a) { a.scale_ref.stride(0) = 8; })},
        {"scale stride 4", bad, alignment_with<Int8Kernel>([](A8& a) { a.scale_ref.stride(0) = 4; })},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(c.actual, c.status) << c.name;
    }
}

} // namespace
