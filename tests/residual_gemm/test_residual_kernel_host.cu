// Host side of the residual-fused GEMM kernel type: the composition (main loop
// shared with the plain kernel, the broadcast epilogue's arguments), sizes and
// offsets of the parameter block and shared storage, the adapter's single K
// slice, and the 16 residual-block output operators against a float formula.

#include "residual_gemm_leaves.h"

#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adapter.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast_traits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <type_traits>

namespace {

using namespace residual_gemm_test;
namespace epi = cutlass::epilogue::threadblock;

using DefaultOp = marrowcore::ResidualBlockOutputOp<ops::Identity, cutlass::plus, ops::Identity>;
using GeluOp = marrowcore::ResidualBlockOutputOp<ops::GELU, cutlass::multiplies, ops::ReLu>;

template <typename W, int M, int Stages, typename Op = DefaultOp>
using Traits = cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<half_t, W, cutlass::arch::Sm80,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Op, Stages>;

template <typename W, int M, int Stages, typename Op = DefaultOp>
using KernelOf = typename Traits<W, M, Stages, Op>::GemmKernel;

template <typename W, int M, int Stages>
using PlainKernelOf = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, cutlass::arch::Sm80,
    marrowcore::EpilogueOpNoBias, cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>,
    Stages>::GemmKernel;

// ---- composition ----

// The broadcast epilogue with the arguments the family is built from: output and
// tensor iterators over the optimal thread map of R = TBm / 8 rows of 8 values,
// the tensor-op fragment iterator, the mixed-precision warp and shared-memory
// iterators, padding 0 x 8, 2 fragments per iteration, no unrolling (a heavy
// operator), one residual source.
template <int M, typename Op>
struct ExpectedEpilogue
{
    using WarpShape = cutlass::gemm::GemmShape<M, 32, 64>;
    using Instruction = cutlass::gemm::GemmShape<16, 8, 16>;
    using ThreadMap = epi::OutputTileOptimalThreadMap<epi::OutputTileShape<128, 8, 1, 1, 1>,
        epi::OutputTileShape<1, M / 8, 1, 1, M / 8>, 128, 8, 16>;
    using OutputIterator = epi::PredicatedTileIterator<ThreadMap, half_t, false, cutlass::layout::NoPermute, false>;
    using Type = epi::EpilogueWithBroadcast<cutlass::gemm::GemmShape<M, 128, 64>,
        typename PlainKernelOf<uint8_t, M, 2>::Mainloop::Operator, 1, OutputIterator, OutputIterator, half_t,
        cutlass::epilogue::warp::FragmentIteratorTensorOp<WarpShape, Instruction, float, cutlass::Array<float, 4>,
            cutlass::layout::RowMajor>,
        cutlass::epilogue::warp::TileIteratorTensorOpMixed<WarpShape, Instruction, float, 32, 16, 8, 8>,
        epi::SharedLoadIteratorMixed<typename ThreadMap::CompactedThreadMap, float, 32, 16, 8, 8>, Op,
        cutlass::MatrixShape<0, 8>, 2, 0, true>;
};

static_assert(std::is_same<typename Traits<uint8_t, 32, 2>::Epilogue, ExpectedEpilogue<32, DefaultOp>::Type>::value,
    "32-row broadcast epilogue");
static_assert(std::is_same<typename Traits<uint8_t, 64, 3, GeluOp>::Epilogue, ExpectedEpilogue<64, GeluOp>::Type>::value,
    "64-row broadcast epilogue");
static_assert(std::is_same<typename Traits<uint8_t, 128, 4>::Epilogue, ExpectedEpilogue<128, DefaultOp>::Type>::value,
    "128-row broadcast epilogue");

template <typename W, int M, int Stages>
constexpr bool composition_holds()
{
    using K = KernelOf<W, M, Stages>;
    using G = KernelOf<W, M, Stages, GeluOp>;
    int const shared = Stages * (M * 128 + 8192 * cutlass::sizeof_bits<W>::value / 8) + 256;
    return std::is_same<typename K::Mainloop, typename PlainKernelOf<W, M, Stages>::Mainloop>::value
        && std::is_same<typename G::Mainloop, typename K::Mainloop>::value && sizeof(typename K::Params) == 488
        && sizeof(typename G::Params) == 488 && sizeof(typename K::SharedStorage) == size_t(shared)
        && sizeof(typename G::SharedStorage) == size_t(shared) && K::kThreadCount == 128
        && std::is_same<typename K::Swizzle, cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>>::value
        && !K::kSerialReduction;
}

template <typename W>
constexpr bool all_compositions_hold()
{
    return composition_holds<W, 32, 2>() && composition_holds<W, 32, 3>() && composition_holds<W, 32, 4>()
        && composition_holds<W, 64, 2>() && composition_holds<W, 64, 3>() && composition_holds<W, 64, 4>()
        && composition_holds<W, 128, 2>() && composition_holds<W, 128, 3>() && composition_holds<W, 128, 4>();
}

// The plain kernel's main loop, a 488-byte parameter block and the shared
// storage of the main loop (the epilogue's staging fits in it), 128 threads.
static_assert(all_compositions_hold<uint8_t>(), "8-bit compositions");
static_assert(all_compositions_hold<uint4b>(), "4-bit compositions");

// ---- parameter block ----

template <typename K>
constexpr bool offsets_hold()
{
    using P = typename K::Params;
    return offsetof(P, problem_size) == 0 && offsetof(P, grid_tiled_shape) == 12 && offsetof(P, swizzle_log2) == 24
        && offsetof(P, a_iterator_params) == 32 && offsetof(P, b_iterator_params) == 64
        && offsetof(P, scale_iterator_params) == 96 && offsetof(P, c_iterator_params) == 128
        && offsetof(P, d_iterator_params) == 192 && offsetof(P, tensor_iterator_params) == 256
        && offsetof(P, epilogue_params) == 320 && offsetof(P, batch_count) == 344 && offsetof(P, k_slice_size) == 348
        && offsetof(P, a_ptr) == 352 && offsetof(P, b_ptr) == 360 && offsetof(P, c_ptr) == 368
        && offsetof(P, scale_ptr) == 376 && offsetof(P, d_ptr) == 384 && offsetof(P, bias_ptr) == 392
        && offsetof(P, ldr) == 400 && sizeof(P::ldr) == 8 && offsetof(P, tensor_ptr) == 408
        && offsetof(P, a_batch_stride) == 416 && offsetof(P, b_batch_stride) == 424
        && offsetof(P, c_batch_stride) == 432 && offsetof(P, d_batch_stride) == 440
        && offsetof(P, bias_batch_stride) == 448 && offsetof(P, tensor_batch_stride) == 456
        && offsetof(P, a_gather_indices) == 464 && offsetof(P, b_gather_indices) == 472
        && offsetof(P, d_scatter_indices) == 480 && sizeof(P) == 488;
}

static_assert(offsets_hold<KernelOf<uint8_t, 32, 2>>(), "8-bit parameter block");
static_assert(offsets_hold<KernelOf<uint4b, 128, 4, GeluOp>>(), "4-bit parameter block");

// The output operator's record: alpha, beta and their pointers, 24 bytes.
static_assert(sizeof(DefaultOp::Params) == 24 && offsetof(DefaultOp::Params, alpha) == 0
        && offsetof(DefaultOp::Params, beta) == 4 && offsetof(DefaultOp::Params, alpha_ptr) == 8
        && offsetof(DefaultOp::Params, beta_ptr) == 16,
    "residual-block record");
static_assert(DefaultOp::kIsSingleSource && DefaultOp::kStoreZ && !DefaultOp::kStoreT && DefaultOp::kIsHeavy
        && DefaultOp::kCount == 8,
    "one residual, the output stored, the additional tensor not, 8 values per call");

// ---- grid and K slice ----

TEST(ResidualKernelHost, OneKSliceForEveryK)
{
    using Int8 = cutlass::gemm::device::GemmFpAIntBAdapter<KernelOf<uint8_t, 64, 3>>;
    using Int4 = cutlass::gemm::device::GemmFpAIntBAdapter<KernelOf<uint4b, 32, 2>>;
    for (int k : {0, 64, 4096})
    {
        SCOPED_TRACE(k);
        Int8::Arguments a8;
        a8.problem_size = cutlass::gemm::GemmCoord(100, 1000, k);
        Int4::Arguments a4;
        a4.problem_size = cutlass::gemm::GemmCoord(100, 1000, k);
        auto const g8 = Int8::get_grid_shape(a8);
        auto const g4 = Int4::get_grid_shape(a4);
        EXPECT_EQ(g8.tiled_shape, cutlass::gemm::GemmCoord(2, 8, 1));
        EXPECT_EQ(g4.tiled_shape, cutlass::gemm::GemmCoord(4, 8, 1));
        EXPECT_EQ(g8.k_slice_size, k);
        EXPECT_EQ(g4.k_slice_size, k);
        EXPECT_EQ(Int8::get_workspace_size(a8), 0u);
        EXPECT_EQ(Int4::get_workspace_size(a4), 0u);
    }
}

// ---- output operators ----

// Half-precision spacing at |x|.
float half_spacing(float x)
{
    float const magnitude = std::max(std::fabs(x), 6.1035156e-5f);
    return std::ldexp(1.0f, std::ilogb(magnitude) - 10);
}

template <template <typename> class Act, template <typename> class Bin, template <typename> class Un>
void check_operator(Activation a, Binary b, Unary u, std::mt19937& rng)
{
    using Op = marrowcore::ResidualBlockOutputOp<Act, Bin, Un>;
    Op const op(typename Op::Params(1.0f, 1.0f));
    std::uniform_real_distribution<float> value(-6.0f, 6.0f);
    // SiLU divides where the formula multiplies by a reciprocal; everything else
    // is the same float arithmetic.
    float const tolerance_ulps = a == Activation::SiLu ? 1.0f : 0.0f;
    for (int sample = 0; sample < 500; ++sample)
    {
        typename Op::FragmentAccumulator acc;
        typename Op::FragmentC residual;
        typename Op::FragmentCompute bias;
        for (int i = 0; i < 8; ++i)
        {
            acc[i] = value(rng);
            residual[i] = half_t(value(rng) / 3.0f);
            bias[i] = float(half_t(value(rng) / 2.0f));
        }
        typename Op::FragmentOutput out;
        typename Op::FragmentOutput unused;
        op(out, unused, acc, residual, bias);
        for (int i = 0; i < 8; ++i)
        {
            float const want = float(half_t(residual_block(a, b, u, acc[i], bias[i], float(residual[i]))));
            float const got = float(out[i]);
            ASSERT_LE(std::fabs(got - want), tolerance_ulps * half_spacing(want))
                << name_of(a) << " " << name_of(b) << " " << name_of(u) << ": acc " << acc[i] << " bias " << bias[i]
                << " residual " << float(residual[i]) << " gives " << got << ", expected " << want;
        }
    }
}

TEST(ResidualOutputOperators, SixteenOperatorsAgainstTheFloatFormula)
{
    std::mt19937 rng(41);
    check_operator<ops::Identity, cutlass::plus, ops::Identity>(Activation::Identity, Binary::Plus, Unary::Identity, rng);
    check_operator<ops::Identity, cutlass::plus, ops::ReLu>(Activation::Identity, Binary::Plus, Unary::ReLu, rng);
    check_operator<ops::Identity, cutlass::multiplies, ops::Identity>(
        Activation::Identity, Binary::Multiplies, Unary::Identity, rng);
    check_operator<ops::Identity, cutlass::multiplies, ops::ReLu>(
        Activation::Identity, Binary::Multiplies, Unary::ReLu, rng);
    check_operator<ops::SiLu, cutlass::plus, ops::Identity>(Activation::SiLu, Binary::Plus, Unary::Identity, rng);
    check_operator<ops::SiLu, cutlass::plus, ops::ReLu>(Activation::SiLu, Binary::Plus, Unary::ReLu, rng);
    check_operator<ops::SiLu, cutlass::multiplies, ops::Identity>(
        Activation::SiLu, Binary::Multiplies, Unary::Identity, rng);
    check_operator<ops::SiLu, cutlass::multiplies, ops::ReLu>(Activation::SiLu, Binary::Multiplies, Unary::ReLu, rng);
    check_operator<ops::ReLu, cutlass::plus, ops::Identity>(Activation::ReLu, Binary::Plus, Unary::Identity, rng);
    check_operator<ops::ReLu, cutlass::plus, ops::ReLu>(Activation::ReLu, Binary::Plus, Unary::ReLu, rng);
    check_operator<ops::ReLu, cutlass::multiplies, ops::Identity>(
        Activation::ReLu, Binary::Multiplies, Unary::Identity, rng);
    check_operator<ops::ReLu, cutlass::multiplies, ops::ReLu>(Activation::ReLu, Binary::Multiplies, Unary::ReLu, rng);
    check_operator<ops::GELU, cutlass::plus, ops::Identity>(Activation::Gelu, Binary::Plus, Unary::Identity, rng);
    check_operator<ops::GELU, cutlass::plus, ops::ReLu>(Activation::Gelu, Binary::Plus, Unary::ReLu, rng);
    check_operator<ops::GELU, cutlass::multiplies, ops::Identity>(
        Activation::Gelu, Binary::Multiplies, Unary::Identity, rng);
    check_operator<ops::GELU, cutlass::multiplies, ops::ReLu>(Activation::Gelu, Binary::Multiplies, Unary::ReLu, rng);
}

// This family's GELU is the erf form: at -2.5 the tanh approximation of the
// plain family is 20 half spacings away.
TEST(ResidualOutputOperators, GeluIsTheErfForm)
{
    using Op = marrowcore::ResidualBlockOutputOp<ops::GELU, cutlass::plus, ops::Identity>;
    Op const op(Op::Params(1.0f, 1.0f));
    Op::FragmentAccumulator acc;
    acc.fill(-2.5f);
    Op::FragmentC residual;
    residual.fill(half_t(0.0f));
    Op::FragmentCompute bias;
    bias.fill(0.0f);
    Op::FragmentOutput out;
    Op::FragmentOutput unused;
    op(out, unused, acc, residual, bias);
    float const erf_form = 0.5f * -2.5f * (1.0f + std::erf(-2.5f * 0.70710678f));
    float const tanh_form = 0.5f * -2.5f * (1.0f + std::tanh(0.7978845608f * -2.5f * (1.0f + 0.044715f * 6.25f)));
    EXPECT_EQ(float(out[0]), float(half_t(erf_form)));
    EXPECT_GT(std::fabs(float(out[0]) - tanh_form), 10.0f * half_spacing(erf_form));
}

// alpha scales the accumulators, beta the residual; a pointer overrides its value.
TEST(ResidualOutputOperators, AlphaBetaAndTheirPointers)
{
    using Op = marrowcore::ResidualBlockOutputOp<ops::Identity, cutlass::plus, ops::Identity>;
    Op::FragmentAccumulator acc;
    acc.fill(2.0f);
    Op::FragmentC residual;
    residual.fill(half_t(3.0f));
    Op::FragmentCompute bias;
    bias.fill(0.5f);
    Op::FragmentOutput out;
    Op::FragmentOutput unused;
    Op(Op::Params(1.0f, 1.0f))(out, unused, acc, residual, bias);
    EXPECT_EQ(float(out[0]), 5.5f);
    Op(Op::Params(2.0f, -1.0f))(out, unused, acc, residual, bias);
    EXPECT_EQ(float(out[0]), 1.5f);
    float const alpha = 3.0f;
    float const beta = 2.0f;
    Op(Op::Params(&alpha, &beta))(out, unused, acc, residual, bias);
    EXPECT_EQ(float(out[0]), 12.5f);
}

} // namespace
