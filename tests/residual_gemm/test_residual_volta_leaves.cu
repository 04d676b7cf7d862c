// The 96 Volta residual-fused GEMM leaves on a simulated compute capability 7.0
// device. With the simulator's image check off (as if 7.0 code existed): the
// kernel each launches, the launch geometry, the row-major weight stride, the
// shared-memory attribute, any k launched without a K rule. As built (no image
// runs on 7.0): the preparation or launch failure of every leaf, nothing run.

#include "residual_gemm_leaves.h"
#include "residual_kernel_names.h"

#include "support/failure_text.h"

#include "simcuda.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace residual_gemm_test;
using marrow_test::failure_text;

// ---- composition ----

template <typename W, int M>
using VoltaKernel = ResidualKernel<W, cutlass::arch::Sm70, M>;

// One main loop for every output operator; the argument record, the output
// operator and the 488-byte parameter block of the Ampere-class kernel; B
// row-major on 8-byte addresses, 8 weights per access.
template <typename W, int M>
constexpr bool volta_composition_holds()
{
    using V = VoltaKernel<W, M>;
    using G = ResidualKernel<W, cutlass::arch::Sm70, M,
        marrowcore::ResidualBlockOutputOp<ops::GELU, cutlass::multiplies, ops::Identity>>;
    using A = ResidualKernel<W, cutlass::arch::Sm80, M>;
    return std::is_same<typename V::ArchTag, cutlass::arch::Sm70>::value
        && std::is_same<typename V::Mainloop, typename G::Mainloop>::value
        && std::is_same<typename V::EpilogueOutputOp, typename A::EpilogueOutputOp>::value
        && std::is_same<typename V::LayoutB, cutlass::layout::RowMajor>::value && sizeof(typename V::Params) == 488
        && sizeof(typename G::Params) == 488 && sizeof(typename V::Arguments) == sizeof(typename A::Arguments)
        && sizeof(typename V::SharedStorage) == sizeof(typename G::SharedStorage) && V::kThreadCount == 128
        && V::kAlignmentB == 8 && V::kAlignmentBBytes == 8 && !V::kSerialReduction;
}

// The Volta kernel's own pieces: the plain Volta kernels' main loop with the
// Volta warp multiply over 16x16x4 instructions (B row-major, held as half),
// CUTLASS's Volta broadcast epilogue with its thirteen arguments (output and
// residual iterators over the Volta thread map of 128 columns, 4 rows, 4
// groups, one cluster with counts 1, 2, M / 32, 1, M / 16; the Volta fragment
// and staging iterators over the 32x32x4 interleaved tile; 8-byte shared loads;
// padding 0 x 2; one fragment per partition; no unrolling), two stages of A
// and B as half and the scale row in shared memory (41,216 / 49,408 / 65,792
// bytes by tile height for either width), row-major weights and K slices in
// units of 32 or 16.
template <typename W, int M>
constexpr bool volta_pieces_hold()
{
    namespace ep = cutlass::epilogue;
    using K = VoltaKernel<W, M>;
    using Shape = cutlass::gemm::GemmShape<M, 128, 64>;
    using Warp = cutlass::gemm::GemmShape<M, 32, 64>;
    using WarpMma = typename K::Mainloop::Operator;
    using PlainMainloop = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, cutlass::arch::Sm70,
        marrowcore::EpilogueOpNoBias, Shape, Warp, 2>::GemmKernel::Mainloop;
    using ExpectedWarpMma = cutlass::gemm::warp::MmaVoltaTensorOp<Warp, half_t,
        cutlass::layout::RowMajorVoltaTensorOpMultiplicandCrosswise<16, 64>, half_t,
        cutlass::layout::RowMajorVoltaTensorOpMultiplicandBCongruous<16>, float, cutlass::layout::RowMajor,
        cutlass::gemm::warp::MmaTensorOpPolicy<cutlass::arch::Mma<cutlass::gemm::GemmShape<16, 16, 4>, 32, half_t,
                                                   cutlass::layout::RowMajor, half_t, cutlass::layout::RowMajor, float,
                                                   cutlass::layout::RowMajor, cutlass::arch::OpMultiplyAdd>,
            cutlass::MatrixShape<1, 1>>,
        bool>;
    using Interleaved = cutlass::gemm::GemmShape<32, 32, 4>;
    using ThreadMap = ep::threadblock::OutputTileOptimalThreadMap<ep::threadblock::OutputTileShape<128, 4, 4, 1, 1>,
        ep::threadblock::OutputTileShape<1, 2, M / 32, 1, M / 16>, 128, 8, 16>;
    using Output = ep::threadblock::PredicatedTileIterator<ThreadMap, half_t, false, cutlass::layout::NoPermute, false>;
    using ExpectedEpilogue = ep::threadblock::EpilogueWithBroadcast<Shape, WarpMma, 1, Output, Output, half_t,
        ep::warp::FragmentIteratorVoltaTensorOp<Warp, Interleaved, float, cutlass::layout::RowMajor>,
        ep::warp::TileIteratorVoltaTensorOp<Warp, Interleaved, float, cutlass::layout::RowMajor>,
        ep::threadblock::SharedLoadIterator<typename ThreadMap::CompactedThreadMap, float, 8>,
        typename K::EpilogueOutputOp, cutlass::MatrixShape<0, 2>, 1, 0>;
    int constexpr shared = M == 32 ? 41216 : M == 64 ? 49408 : 65792;
    return std::is_same<typename K::Mainloop, PlainMainloop>::value && std::is_same<WarpMma, ExpectedWarpMma>::value
        && std::is_same<typename K::ThreadblockEpilogue, ExpectedEpilogue>::value
        && sizeof(typename K::SharedStorage) == shared && K::kInterleave == 1
        && K::kSplitKAlignment == (cutlass::sizeof_bits<W>::value == 4 ? 32 : 16);
}

static_assert(volta_pieces_hold<uint8_t, 32>() && volta_pieces_hold<uint8_t, 64>() && volta_pieces_hold<uint8_t, 128>()
        && volta_pieces_hold<uint4b, 32>() && volta_pieces_hold<uint4b, 64>() && volta_pieces_hold<uint4b, 128>(),
    "Volta main loop, warp multiply, epilogue, shared storage and weight view");

static_assert(volta_composition_holds<uint8_t, 32>() && volta_composition_holds<uint8_t, 64>()
        && volta_composition_holds<uint8_t, 128>(),
    "8-bit Volta compositions");
static_assert(volta_composition_holds<uint4b, 32>() && volta_composition_holds<uint4b, 64>()
        && volta_composition_holds<uint4b, 128>(),
    "4-bit Volta compositions");

// ---- launches ----

using Call = LeafCall;
using mixed_gemm_test::kInitFailureText;
using mixed_gemm_test::kInvalidProblemText;
using mixed_gemm_test::kMisalignedText;
using mixed_gemm_test::kRunFailureText;

// The table's dynamic shared memory: the same for both widths.
int volta_shared_bytes(int tile_m)
{
    return tile_m == 32 ? 41216 : tile_m == 64 ? 49408 : 65792;
}

// The B iterator's record of the library's row-major iterator over stride n.
template <typename W, int M>
std::vector<uint8_t> weight_record(int n)
{
    typename VoltaKernel<W, M>::Mainloop::IteratorB::Params const b{cutlass::layout::RowMajor(n)};
    static_assert(sizeof(b) == 32, "32-byte iterator record");
    std::vector<uint8_t> bytes(32);
    std::memcpy(bytes.data(), &b, 32);
    return bytes;
}

std::vector<uint8_t> weight_record(Leaf const& leaf, int n)
{
    if (leaf.weight_bits == 8)
    {
        return leaf.tile_m == 32 ? weight_record<uint8_t, 32>(n)
            : leaf.tile_m == 64  ? weight_record<uint8_t, 64>(n)
                                 : weight_record<uint8_t, 128>(n);
    }
    return leaf.tile_m == 32 ? weight_record<uint4b, 32>(n)
        : leaf.tile_m == 64  ? weight_record<uint4b, 64>(n)
                             : weight_record<uint4b, 128>(n);
}

class VoltaResidualLeaf : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    // A 7.0 device; with `image_check` off it runs the kernels of any image.
    static void volta_device(bool image_check)
    {
        simcuda::reset();
        simcuda::set_device_count(1, 70);
        simcuda::set_image_check(image_check);
    }
};

// k = 96 and 104: no K rule, one K slice of k rounded up to 16 (8-bit) or 32
// (4-bit) weights.
TEST_F(VoltaResidualLeaf, EveryLeafLaunchesItsOwnKernelWithItsBlock)
{
    ASSERT_EQ(volta_leaves().size(), 96u);
    std::set<void const*> kernels;
    std::vector<std::string> mangled;
    int raised = 0;
    for (Leaf const& leaf : volta_leaves())
    {
        SCOPED_TRACE(leaf.label());
        EXPECT_EQ(leaf.shared_bytes(), volta_shared_bytes(leaf.tile_m));
        volta_device(false);
        Call call(leaf);
        call.k = 96;
        // Twice: the attribute is set again at every call.
        ASSERT_EQ(failure_text(call), "<no exception>");
        call.k = 104;
        ASSERT_EQ(failure_text(call), "<no exception>");
        auto const launches = simcuda::launches();
        ASSERT_NO_FATAL_FAILURE(expect_one_kernel_twice(launches, kernels, mangled));
        for (simcuda::Launch const& p : launches)
        {
            expect_leaf_geometry(p, call, volta_shared_bytes(leaf.tile_m));
            ASSERT_EQ(p.parameters.size(), 1u);
            ASSERT_EQ(p.parameter_block.size(), 488u);
            // ldb = n: the weights are the row-major k x n matrix.
            EXPECT_EQ(read_at<int64_t>(p, 64), call.n) << "weight row stride";
            EXPECT_EQ(std::memcmp(p.parameter_block.data() + 64, weight_record(leaf, call.n).data(), 32), 0)
                << "B iterator record";
            EXPECT_EQ(read_at<uintptr_t>(p, 360), uintptr_t(call.B));
        }
        EXPECT_EQ(read_at<int32_t>(launches[0], 348), 96) << "k_slice_size";
        EXPECT_EQ(read_at<int32_t>(launches[1], 348), leaf.weight_bits == 8 ? 112 : 128) << "k_slice_size";
        // Tiles 64 and 128 exceed 48 KiB and raise the limit to their storage.
        raised += expect_limit_raised(launches[0].function, leaf.tile_m != 32, volta_shared_bytes(leaf.tile_m), 2) ? 1 : 0;
    }
    EXPECT_EQ(kernels.size(), 96u);
    EXPECT_EQ(raised, 64);
    expect_kernels_of(mangled, volta_leaves(), "Sm70");
}

// As built, no image runs on 7.0: tiles 64 and 128 fail at the raise of the
// limit, tile 32 at the launch itself.
TEST_F(VoltaResidualLeaf, WithoutCodeForTheDeviceEveryLeafFails)
{
    for (Leaf const& leaf : volta_leaves())
    {
        SCOPED_TRACE(leaf.label());
        volta_device(true);
        bool const raises = leaf.tile_m != 32;
        EXPECT_EQ(failure_text(Call(leaf)), raises ? kInitFailureText + "Error Internal" : kRunFailureText);
        auto const attributes = simcuda::func_attribute_calls();
        auto const launches = simcuda::launches();
        ASSERT_EQ(attributes.size(), raises ? 1u : 0u);
        ASSERT_EQ(launches.size(), raises ? 0u : 1u);
        if (raises)
        {
            EXPECT_EQ(attributes[0].value, volta_shared_bytes(leaf.tile_m));
            EXPECT_EQ(attributes[0].status, cudaErrorNoKernelImageForDevice);
        }
        else
        {
            EXPECT_EQ(launches[0].status, cudaErrorNoKernelImageForDevice);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the leaf's own error query after the launch";
        }
    }
}

// The problem check with the Volta weight access: the grid limit, B on 8-byte
// addresses for either width, and the empty problem.
TEST_F(VoltaResidualLeaf, ProblemCheck)
{
    struct Case
    {
        char const* name;
        int bits;
        int tile_m;
        std::function<void(Call&)> arrange;
        std::string text;
        bool launched;
    };
    std::string const misaligned = kMisalignedText;
    auto const shift = [](Call& c, int bytes) { c.B = static_cast<char const*>(c.B) + bytes; };
    Case const cases[] = {
        {"65535 column tiles", 8, 128, [](Call& c) { c.n = 8388480; }, "", true},
        {"65536 column tiles", 4, 32, [](Call& c) { c.n = 8388481; }, kInvalidProblemText, false},
        {"int8 B on 8 mod 16", 8, 64, [&](Call& c) { shift(c, 8); }, "", true},
        {"int4 B on 8 mod 16", 4, 64, [&](Call& c) { shift(c, 8); }, "", true},
        {"int8 B on 4 mod 8", 8, 32, [&](Call& c) { shift(c, 4); }, misaligned, false},
        {"int4 B on 4 mod 8", 4, 128, [&](Call& c) { shift(c, 4); }, misaligned, false},
        {"k not a multiple of 8", 8, 64, [](Call& c) { c.k = 100; }, misaligned, false},
        {"m = 0", 4, 128, [](Call& c) { c.m = 0; }, "", false},
        {"n = 0", 8, 64, [](Call& c) { c.n = 0; }, "", false},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        volta_device(false);
        Call call(find_leaf(c.bits, Activation::SiLu, Binary::Multiplies, Unary::ReLu, c.tile_m, 2, volta_leaves()));
        c.arrange(call);
        EXPECT_EQ(failure_text(call), c.text.empty() ? "<no exception>" : c.text);
        EXPECT_EQ(simcuda::launches().size(), c.launched ? 1u : 0u);
        if (!c.launched)
        {
            EXPECT_TRUE(simcuda::func_attribute_calls().empty());
        }
    }
}

} // namespace
