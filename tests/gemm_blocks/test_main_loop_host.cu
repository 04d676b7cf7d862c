// The main loops, run on the host by a simulated threadblock of 128 threads.
// Multistage: the production DqMmaMultistage with CUTLASS's shared-memory
// iterators and host stand-ins for its global iterators; every tile height,
// weight width and pipeline depth, short K ranges, partial tiles at the M and N
// edges, a split-K slice, an empty K range and both instruction shapes.
// Two-stage: the production DqMmaPipelined of the six Turing types with host
// stand-ins of its fragment iterators (global, and shared for the stores, whose
// production form is device code); k-tile counts 0, 1 and several, edge tiles,
// a split-K slice, extreme codes and zero scales, and 8-bit against 4-bit codes
// of the same values.
// Volta: the B path of the production loop (the weights of the 7.0 layout, the
// converter after the global load, the congruous store, the dequantizer) for
// short K ranges, with a scale that takes the lowest code to -inf.

#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

#include "gemm_blocks/fragment_layout.h"
#include "gemm_blocks/host_global_iterators.h"
#include "gemm_blocks/host_main_loop.h"
#include "gemm_blocks/host_simt.h"
#include "gemm_blocks/host_tile_iterators.h"
#include "gemm_blocks/weight_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;
using cutlass::layout::ColumnMajor;
using cutlass::layout::RowMajor;
using namespace gemm_blocks_test;

enum class Data
{
    Integers,     // integer activations, power-of-two scales: products and sums exact
    Inexact,      // activations and scales with full half significands
    Extremes,     // exact as Integers, every code the lowest or highest, every 7th scale 0
    FourBitRange, // as Inexact, with every weight in -8 .. 7 whatever the width
};

struct Problem
{
    int M, N, K;
    int k_begin, k_end; // the threadblock's K range
    int tile_m, tile_n; // the threadblock's tile
    Data data = Data::Integers;
    bool with_source = false; // start from non-zero accumulators
    unsigned seed = 1;
};

/// Result of one run: the tile's accumulators, row-major TileM x 128.
struct TileResult
{
    int rows = 0;
    std::vector<float> values;
};

// Runs Case::Mma (with its stand-in iterators Case::IteratorA, IteratorB and
// IteratorScale) over the problem's K range and checks the exact data kinds
// against the reference.
template <typename Case>
TileResult run_case(Problem const& p)
{
    using Mma = typename Case::Mma;
    using IteratorA = typename Case::IteratorA;
    using IteratorB = typename Case::IteratorB;
    using IteratorScale = typename Case::IteratorScale;
    using ElementB = typename Case::ElementB;
    int const TileM = Case::kTileM;
    int const kBits = Case::kBits;
    int const kInterleave = Case::kInterleave;

    std::mt19937 rng(p.seed);
    QuantizedWeights w = random_weights(p.K, p.N, p.data == Data::FourBitRange ? 4 : kBits, rng);
    w.bits = kBits;
    bool const exact = p.data == Data::Integers || p.data == Data::Extremes;
    std::vector<half_t> a;
    if (exact)
    {
        power_of_two_scales(w, rng);
        a = random_activations(p.M, p.K, 8, rng);
        if (p.data == Data::Extremes)
        {
            for (auto& q : w.q)
            {
                q = q < 0 ? -(1 << (kBits - 1)) : (1 << (kBits - 1)) - 1;
            }
            for (int n = 0; n < p.N; n += 7)
            {
                w.scale[n] = half_t(0.0f);
            }
        }
    }
    else
    {
        rounding_scales(w, rng);
        std::uniform_int_distribution<int> bits(0, 0x3FFF); // |a| < 2
        a.resize(size_t(p.M) * p.K);
        for (auto& v : a)
        {
            v = half_t::bitcast(uint16_t(bits(rng) | (bits(rng) & 1 ? 0x8000 : 0)));
        }
    }
    std::vector<uint8_t> encoded = encode(w);

    // Padding after every operand keeps a faulty read beyond the K range in
    // bounds, where the result check and the access count catch it.
    a.resize(a.size() + 16384, half_t(0.0f));
    encoded.resize(encoded.size() + 16384, 0);
    std::vector<half_t> scales = w.scale;
    scales.resize(scales.size() + 256, half_t(0.0f));

    using FragmentC = typename Mma::FragmentC;
    std::vector<FragmentC> source(128);
    std::uniform_int_distribution<int> small(-4, 4);
    for (auto& f : source)
    {
        for (int i = 0; i < FragmentC::kElements; ++i)
        {
            f[i] = p.with_source ? float(small(rng)) : 0.0f;
        }
    }

    auto storage = std::make_unique<typename Mma::SharedStorage>();
    std::memset(storage.get(), 0xEE, sizeof(typename Mma::SharedStorage));

    int const k_tiles = (p.k_end - p.k_begin) / 64;
    int const I = kInterleave;
    typename IteratorA::Params params_A(RowMajor(p.K));
    typename IteratorB::Params params_B(ColumnMajor(I * p.K));
    typename IteratorScale::Params params_scale(RowMajor(0));

    std::vector<FragmentC> accumulators(128);
    accesses_beyond_k_range() = 0;
    HostBlock block(128);
    block.run([&](int thread) {
        IteratorA iterator_A(params_A, a.data(), {p.M, p.k_end}, thread, {p.tile_m * TileM, p.k_begin});
        IteratorB iterator_B(params_B, reinterpret_cast<ElementB*>(encoded.data()), {I * p.k_end, p.N / I},
            thread, {I * p.k_begin, p.tile_n * 128 / I});
        IteratorScale iterator_scale(params_scale, scales.data(), {1, p.N}, thread, {0, p.tile_n * 128});
        Mma mma(*storage, thread, thread / 32, thread % 32);
        FragmentC acc;
        mma(k_tiles, acc, iterator_A, iterator_B, iterator_scale, source[thread]);
        accumulators[thread] = acc;
    });
    EXPECT_EQ(accesses_beyond_k_range().load(), 0) << "copies beyond the K range were not switched off";

    std::vector<double> const product = reference_product(a, p.M, p.K, w, p.k_begin, p.k_end);
    int const valid_rows = std::min(TileM, p.M - p.tile_m * TileM);
    int const valid_cols = std::min(128, p.N - p.tile_n * 128);
    TileResult result;
    result.rows = TileM;
    result.values.assign(size_t(TileM) * 128, 0.0f);
    int mismatches = 0;
    for (int thread = 0; thread < 128; ++thread)
    {
        for (int i = 0; i < FragmentC::kElements; ++i)
        {
            cutlass::MatrixCoord const c = accumulator_coord(thread % 32, i, TileM / 16);
            int const row = c.row();
            int const col = 32 * (thread / 32) + c.column();
            result.values[size_t(row) * 128 + col] = accumulators[thread][i];
            if (row >= valid_rows || col >= valid_cols || !exact)
            {
                continue;
            }
            double const want = double(source[thread][i])
                + product[size_t(p.tile_m * TileM + row) * p.N + p.tile_n * 128 + col];
            if (double(accumulators[thread][i]) != want && ++mismatches <= 5)
            {
                ADD_FAILURE() << "row " << row << " column " << col << ": " << accumulators[thread][i]
                              << ", expected " << want;
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    return result;
}

template <typename ElementB, int TileM, int Stages, int InstructionK>
struct MainLoopCase : HostMainLoop<ElementB, TileM, Stages, InstructionK>
{
    static TileResult run(Problem const& p)
    {
        return run_case<MainLoopCase>(p);
    }
};

struct MainLoopEntry
{
    std::string name;
    TileResult (*run)(Problem const&);
    Problem problem;
};

void PrintTo(MainLoopEntry const& entry, std::ostream* os)
{
    *os << entry.name;
}

class MultistageMainLoop : public ::testing::TestWithParam<MainLoopEntry>
{
};

TEST_P(MultistageMainLoop, AccumulatesTheDequantizedProductOfItsKRange)
{
    GetParam().run(GetParam().problem);
}

template <typename ElementB, int TileM, int Stages, int InstructionK = 16>
MainLoopEntry entry(std::string name, Problem problem)
{
    return MainLoopEntry{std::move(name), &MainLoopCase<ElementB, TileM, Stages, InstructionK>::run, problem};
}

// M x N x K, K range, tile (m, n): Stages + 2 k-tiles, so that every slot is
// written and read more than once.
constexpr Problem full(int tile_m, int stages)
{
    return Problem{tile_m, 128, 64 * (stages + 2), 0, 64 * (stages + 2), 0, 0};
}

// Every instantiation of the compute capability 8.x kernels.
INSTANTIATE_TEST_SUITE_P(Instances, MultistageMainLoop,
    ::testing::Values(entry<uint8_t, 32, 2>("int8_m32_s2", full(32, 2)),
        entry<uint8_t, 32, 3>("int8_m32_s3", full(32, 3)), entry<uint8_t, 32, 4>("int8_m32_s4", full(32, 4)),
        entry<uint8_t, 64, 2>("int8_m64_s2", full(64, 2)), entry<uint8_t, 64, 3>("int8_m64_s3", full(64, 3)),
        entry<uint8_t, 64, 4>("int8_m64_s4", full(64, 4)), entry<uint8_t, 128, 2>("int8_m128_s2", full(128, 2)),
        entry<uint8_t, 128, 3>("int8_m128_s3", full(128, 3)), entry<uint8_t, 128, 4>("int8_m128_s4", full(128, 4)),
        entry<uint4b_t, 32, 2>("int4_m32_s2", full(32, 2)), entry<uint4b_t, 32, 3>("int4_m32_s3", full(32, 3)),
        entry<uint4b_t, 32, 4>("int4_m32_s4", full(32, 4)), entry<uint4b_t, 64, 2>("int4_m64_s2", full(64, 2)),
        entry<uint4b_t, 64, 3>("int4_m64_s3", full(64, 3)), entry<uint4b_t, 64, 4>("int4_m64_s4", full(64, 4)),
        entry<uint4b_t, 128, 2>("int4_m128_s2", full(128, 2)),
        entry<uint4b_t, 128, 3>("int4_m128_s3", full(128, 3)),
        entry<uint4b_t, 128, 4>("int4_m128_s4", full(128, 4))),
    [](::testing::TestParamInfo<MainLoopEntry> const& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(EdgeCases, MultistageMainLoop,
    ::testing::Values(
        // one k-tile with four stages: two prologue stages switched off
        entry<uint8_t, 32, 4>("one_ktile_four_stages", Problem{32, 128, 64, 0, 64, 0, 0}),
        entry<uint4b_t, 128, 4>("int4_one_ktile_four_stages", Problem{128, 128, 64, 0, 64, 0, 0}),
        // fewer k-tiles than prologue stages
        entry<uint4b_t, 64, 4>("two_ktiles_four_stages", Problem{64, 128, 128, 0, 128, 0, 0}),
        // M = 33 on a 32-row tile: the second row tile has one valid row
        entry<uint8_t, 32, 3>("partial_rows", Problem{33, 128, 128, 0, 128, 1, 0}),
        entry<uint4b_t, 64, 2>("int4_partial_rows", Problem{70, 128, 128, 0, 128, 1, 0}),
        // N = 192: the second column tile has 64 valid columns
        entry<uint8_t, 64, 3>("partial_columns", Problem{64, 192, 128, 0, 128, 0, 1}),
        entry<uint4b_t, 32, 4>("int4_partial_columns", Problem{32, 192, 128, 0, 128, 0, 1}),
        // the middle slice of a split K range, on top of non-zero accumulators
        entry<uint8_t, 128, 4>("split_k_slice", Problem{128, 128, 384, 128, 256, 0, 0, Data::Integers, true}),
        entry<uint4b_t, 32, 3>("int4_split_k_slice", Problem{32, 256, 384, 192, 384, 0, 1, Data::Integers, true}),
        // an empty K range leaves the source accumulators
        entry<uint8_t, 32, 4>("empty_k_range", Problem{32, 128, 128, 0, 0, 0, 0, Data::Integers, true}),
        entry<uint4b_t, 64, 2>("int4_empty_k_range", Problem{64, 128, 128, 0, 0, 0, 0, Data::Integers, true}),
        // the Turing instruction shape in the same main loop
        entry<uint8_t, 64, 3, 8>("int8_16x8x8", Problem{64, 128, 192, 0, 192, 0, 0}),
        entry<uint4b_t, 32, 2, 8>("int4_16x8x8", Problem{32, 192, 128, 0, 128, 0, 1, Data::Integers, true}),
        entry<uint4b_t, 128, 4, 8>("int4_m128_16x8x8", Problem{128, 128, 128, 0, 128, 0, 0})),
    [](::testing::TestParamInfo<MainLoopEntry> const& info) { return info.param.name; });

// Every element accumulates the same products in the same order whatever the
// tile height and pipeline depth, so results with inexact data are
// bit-identical.
TEST(MultistageMainLoopOrder, ResultsAreIdenticalForEveryTileHeightAndDepth)
{
    Problem const p{32, 128, 192, 0, 192, 0, 0, Data::Inexact, false, 77};
    auto same_rows = [](TileResult const& x, TileResult const& y) {
        return std::memcmp(x.values.data(), y.values.data(), sizeof(float) * 32 * 128) == 0;
    };
    TileResult const int8_ref = MainLoopCase<uint8_t, 32, 2, 16>::run(p);
    EXPECT_TRUE(same_rows(int8_ref, MainLoopCase<uint8_t, 32, 4, 16>::run(p)));
    EXPECT_TRUE(same_rows(int8_ref, MainLoopCase<uint8_t, 64, 3, 16>::run(p)));
    EXPECT_TRUE(same_rows(int8_ref, MainLoopCase<uint8_t, 128, 4, 16>::run(p)));
    TileResult const int4_ref = MainLoopCase<uint4b_t, 32, 3, 16>::run(p);
    EXPECT_TRUE(same_rows(int4_ref, MainLoopCase<uint4b_t, 64, 2, 16>::run(p)));
    EXPECT_TRUE(same_rows(int4_ref, MainLoopCase<uint4b_t, 128, 4, 16>::run(p)));
}

// ---- two-stage main loop ----

template <typename ElementB_, int TileM>
struct PipelinedCase
{
    using ElementB = ElementB_;
    static int const kTileM = TileM;
    using Shape = GemmShape<TileM, 128, 64>;
    using Default = cutlass::gemm::threadblock::DefaultDqMma<half_t, RowMajor, ElementB, ColumnMajor, half_t, float,
        cutlass::arch::Sm75, Shape, GemmShape<TileM, 32, 64>, GemmShape<16, 8, 8>, 2>;
    using Production = typename Default::ThreadblockMma;
    using Core = typename Default::Core;
    static int const kBits = cutlass::sizeof_bits<ElementB>::value;
    static int const kInterleave = Core::kInterleave;

    using IteratorA = HostPredicatedTileIterator<cutlass::MatrixShape<TileM, 64>, half_t, RowMajor, 1,
        typename Core::ThreadMapA, 8>;
    using IteratorB = HostPredicatedTileIterator<cutlass::MatrixShape<64 * kInterleave, 128 / kInterleave>,
        ElementB, ColumnMajor, 0, typename Core::ThreadMapBGlobal, Core::kAccessB>;
    using IteratorScale = HostPredicatedTileIterator<cutlass::MatrixShape<1, 128>, half_t, RowMajor, 0,
        typename Core::ThreadMapScale, 8>;

    using Mma = cutlass::gemm::threadblock::DqMmaPipelined<Shape, IteratorA,
        HostRegularTileIterator<typename Production::SmemIteratorA>, IteratorB,
        HostRegularTileIterator<typename Production::SmemIteratorB>, IteratorScale, IteratorScale, float, RowMajor,
        typename Production::Policy, typename Production::TransformBAfterLDG,
        typename Production::TransformBAfterLDS>;

    // The production main loop differs only in its iterators, and those only in
    // the host-side stand-in code: thread maps, layouts and fragments are its own.
    static_assert(std::is_same<typename Production::Operator, typename Mma::Operator>::value
            && std::is_same<typename Production::IteratorA::ThreadMap, typename IteratorA::ThreadMap>::value
            && std::is_same<typename Production::IteratorB::ThreadMap, typename IteratorB::ThreadMap>::value
            && std::is_same<typename Production::IteratorScale::ThreadMap, typename IteratorScale::ThreadMap>::value
            && std::is_same<typename Production::SmemIteratorScale, typename Production::IteratorScale>::value
            && std::is_same<typename Production::IteratorA::Fragment, typename IteratorA::Fragment>::value
            && std::is_same<typename Production::IteratorB::Fragment, typename IteratorB::Fragment>::value
            && std::is_same<typename Production::SmemIteratorB::Fragment,
                typename Mma::SmemIteratorB::Fragment>::value
            && sizeof(typename Production::SharedStorage) == sizeof(typename Mma::SharedStorage),
        "host and production main loops share everything but the iterators' host code");

    static TileResult run(Problem const& p)
    {
        return run_case<PipelinedCase>(p);
    }
};

struct PipelinedEntry
{
    std::string name;
    TileResult (*run)(Problem const&);
    Problem problem;
};

void PrintTo(PipelinedEntry const& entry, std::ostream* os)
{
    *os << entry.name;
}

class TwoStageMainLoop : public ::testing::TestWithParam<PipelinedEntry>
{
};

TEST_P(TwoStageMainLoop, AccumulatesTheDequantizedProductOfItsKRange)
{
    GetParam().run(GetParam().problem);
}

template <typename ElementB, int TileM>
PipelinedEntry pipelined(std::string name, Problem problem)
{
    return PipelinedEntry{std::move(name), &PipelinedCase<ElementB, TileM>::run, problem};
}

// The six Turing types, each over several k-tiles (every slot written and read
// more than once), and the edges of the K range, the tile and the codes.
INSTANTIATE_TEST_SUITE_P(Turing, TwoStageMainLoop,
    ::testing::Values(pipelined<uint8_t, 32>("int8_m32", Problem{32, 128, 320, 0, 320, 0, 0}),
        pipelined<uint8_t, 64>("int8_m64", Problem{64, 128, 320, 0, 320, 0, 0, Data::Integers, true}),
        pipelined<uint8_t, 128>("int8_m128", Problem{128, 128, 256, 0, 256, 0, 0}),
        pipelined<uint4b_t, 32>("int4_m32", Problem{32, 128, 320, 0, 320, 0, 0, Data::Integers, true}),
        pipelined<uint4b_t, 64>("int4_m64", Problem{64, 128, 320, 0, 320, 0, 0}),
        pipelined<uint4b_t, 128>("int4_m128", Problem{128, 128, 256, 0, 256, 0, 0}),
        // T = 1: the prologue's k-tile only, no further global read
        pipelined<uint8_t, 64>("one_ktile", Problem{64, 128, 64, 0, 64, 0, 0}),
        pipelined<uint4b_t, 128>("int4_one_ktile", Problem{128, 128, 64, 0, 64, 0, 0, Data::Integers, true}),
        // T = 2: one store into the second slot
        pipelined<uint4b_t, 32>("int4_two_ktiles", Problem{32, 128, 128, 0, 128, 0, 0}),
        // T = 0: the source accumulators come back
        pipelined<uint8_t, 32>("empty_k_range", Problem{32, 128, 128, 0, 0, 0, 0, Data::Integers, true}),
        pipelined<uint4b_t, 64>("int4_empty_k_range", Problem{64, 128, 128, 64, 64, 0, 0, Data::Integers, true}),
        // m = 1 on a 32-row tile: rows 1 .. 31 are not read and contribute zero
        pipelined<uint8_t, 32>("one_row", Problem{1, 128, 192, 0, 192, 0, 0}),
        pipelined<uint4b_t, 32>("int4_one_row", Problem{1, 128, 192, 0, 192, 0, 0}),
        // partial row tile
        pipelined<uint8_t, 128>("partial_rows", Problem{130, 128, 128, 0, 128, 1, 0}),
        // n = 64: one column tile of which columns 64 .. 127 lie outside B
        pipelined<uint8_t, 64>("n_64", Problem{64, 64, 192, 0, 192, 0, 0}),
        pipelined<uint4b_t, 128>("int4_n_64", Problem{128, 64, 128, 0, 128, 0, 0}),
        // N = 192: the second column tile has 64 valid columns
        pipelined<uint4b_t, 64>("int4_partial_columns", Problem{64, 192, 128, 0, 128, 0, 1}),
        // a split-K slice starting at 64 j, on top of non-zero accumulators
        pipelined<uint8_t, 128>("split_k_slice", Problem{128, 128, 448, 128, 320, 0, 0, Data::Integers, true}),
        pipelined<uint4b_t, 32>("int4_split_k_slice", Problem{32, 256, 384, 192, 384, 0, 1, Data::Integers, true}),
        // stored codes 0 and 255 (-128, 127) or 0 and 15 (-8, 7), zero scales
        pipelined<uint8_t, 32>("extreme_codes", Problem{32, 128, 192, 0, 192, 0, 0, Data::Extremes}),
        pipelined<uint4b_t, 64>("int4_extreme_codes", Problem{64, 128, 192, 0, 192, 0, 0, Data::Extremes})),
    [](::testing::TestParamInfo<PipelinedEntry> const& info) { return info.param.name; });

// The same weights in -8 .. 7 stored once as 8-bit and once as 4-bit codes, with
// inexact scales and activations: the two loops convert, scale and multiply them
// in the same order, so the accumulators are identical bit for bit.
TEST(TwoStageMainLoopWidths, EightAndFourBitCodesOfTheSameWeightsGiveIdenticalAccumulators)
{
    auto same = [](TileResult const& x, TileResult const& y) {
        return x.values.size() == y.values.size()
            && std::memcmp(x.values.data(), y.values.data(), sizeof(float) * x.values.size()) == 0;
    };
    Problem const p32{32, 128, 256, 0, 256, 0, 0, Data::FourBitRange, false, 11};
    EXPECT_TRUE(same(PipelinedCase<uint8_t, 32>::run(p32), PipelinedCase<uint4b_t, 32>::run(p32)));
    Problem const p64{64, 256, 320, 64, 320, 0, 1, Data::FourBitRange, true, 12};
    EXPECT_TRUE(same(PipelinedCase<uint8_t, 64>::run(p64), PipelinedCase<uint4b_t, 64>::run(p64)));
    Problem const p128{128, 128, 192, 0, 192, 0, 0, Data::FourBitRange, false, 13};
    EXPECT_TRUE(same(PipelinedCase<uint8_t, 128>::run(p128), PipelinedCase<uint4b_t, 128>::run(p128)));
    // The multistage loop over the same instruction shape agrees as well.
    EXPECT_TRUE(same(PipelinedCase<uint8_t, 32>::run(p32), MainLoopCase<uint8_t, 32, 3, 8>::run(p32)));
}

// The stand-ins' masks as CUTLASS's PredicatedTileAccessIterator keeps them:
// leaving the residue tile computes the predicates again, which lifts a mask
// cleared before; a mask cleared afterwards holds. A main loop that switched
// off its copies only before the first advance would read past its K range on
// a GPU, and so it does here: the one k-tile rows count such reads.
TEST(HostGlobalIterators, OnlyLeavingTheResidueTileLiftsAClearedMask)
{
    using Iterator = PipelinedCase<uint8_t, 32>::IteratorA;
    std::vector<half_t> a(32 * 256, half_t(1.0f));
    Iterator::Params const params(RowMajor(256));
    auto reads = [](Iterator& iterator) {
        Iterator::Fragment fragment;
        fragment.fill(half_t(0.0f));
        iterator.load(fragment);
        return float(fragment[0]) != 0.0f;
    };
    accesses_beyond_k_range() = 0;
    // Thread 0 over a K range of one k-tile.
    Iterator cleared_first(params, a.data(), {32, 64}, 0, {0, 0});
    cleared_first.clear_mask();
    EXPECT_FALSE(reads(cleared_first));
    ++cleared_first;
    EXPECT_TRUE(reads(cleared_first));
    EXPECT_GT(accesses_beyond_k_range().load(), 0);

    Iterator cleared_after(params, a.data(), {32, 64}, 0, {0, 0});
    ++cleared_after;
    cleared_after.clear_mask();
    ++cleared_after;
    EXPECT_FALSE(reads(cleared_after));
}

// ---- Volta: the B path of the two-stage loop ----

// The production Volta loop's B path on 128 host threads, for the k-tiles that
// a threadblock's prologue and first pass store: the weights preprocessed for
// compute capability 7.0, read through the B global iterator's thread map (host
// stand-in, with the residue tile first) into a fragment prepared by the
// production loop, converted by the production converter after the global
// load, stored by the congruous store's addressing (host stand-in) into slot 0
// and then, one production slot stride further, into slot 1, read back through
// the layout of the warp-level loads and scaled by the production Volta
// dequantizer. The Volta warp-level multiply is device code only (its
// iterators have no host form); the whole loop is compiled for sm_75 by the
// Volta body check.
struct VoltaBPath
{
    char const* name;
    int bits;
    int K, N;
    int k_begin, k_end; // the threadblock's K range
    int tile_n;         // the threadblock's column tile
};

void PrintTo(VoltaBPath const& p, std::ostream* os)
{
    *os << p.name;
}

template <typename ElementB>
void run_volta_b_path(VoltaBPath const& p)
{
    using Shape = GemmShape<32, 128, 64>;
    using Production = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, RowMajor, ElementB, RowMajor, half_t,
        float, cutlass::arch::Sm70, Shape, GemmShape<32, 32, 64>, GemmShape<8, 8, 4>, 2>::ThreadblockMma;
    using IteratorB = HostPredicatedTileIterator<cutlass::MatrixShape<64, 128>, ElementB, RowMajor, 0,
        typename Production::IteratorB::ThreadMap, 8>;
    using StoreB = HostVoltaCongruousStore<typename Production::SmemIteratorB>;
    using Storage = typename Production::SharedStorage;
    static_assert(std::is_same<typename IteratorB::Fragment, typename Production::IteratorB::Fragment>::value
            && std::is_same<typename StoreB::Fragment, typename Production::TransformBAfterLDG::result_type>::value,
        "the production fragments");

    // Signed weights, the extremes among them, in the 7.0 layout.
    std::mt19937 rng(p.K * 1000 + p.N);
    QuantizedWeights const w = random_weights(p.K, p.N, p.bits, rng);
    std::vector<int8_t> quantized(size_t(p.K) * p.N * p.bits / 8, 0);
    for (size_t i = 0; i < w.q.size(); ++i)
    {
        if (p.bits == 8)
        {
            quantized[i] = int8_t(w.q[i]);
        }
        else
        {
            quantized[i / 2] = int8_t(uint8_t(quantized[i / 2]) | ((unsigned(w.q[i]) & 0xFu) << (4 * (i % 2))));
        }
    }
    std::vector<int8_t> encoded(quantized.size() + 64, 0);
    marrowcore::preprocess_weights_for_mixed_gemm(encoded.data(), quantized.data(),
        {size_t(p.K), size_t(p.N)}, p.bits == 8 ? marrowcore::QuantType::Int8 : marrowcore::QuantType::PackedInt4,
        70);

    auto storage = std::make_unique<Storage>();
    std::memset(storage.get(), 0xEE, sizeof(Storage));
    int const k_tiles = (p.k_end - p.k_begin + 63) / 64;
    ASSERT_GE(k_tiles, 1);
    ASSERT_LE(k_tiles, 2);

    accesses_beyond_k_range() = 0;
    HostBlock block(128);
    block.run([&](int thread) {
        IteratorB iterator_B(typename IteratorB::Params(RowMajor(p.N)), reinterpret_cast<ElementB*>(encoded.data()),
            {p.k_end, p.N}, thread, {p.k_begin, p.tile_n * 128});
        StoreB store(storage->operand_B_ref(), thread);
        typename Production::TransformBAfterLDG convert;
        for (int t = 0; t < k_tiles; ++t)
        {
            typename IteratorB::Fragment fragment;
            Production::fill_zero_codes(fragment);
            iterator_B.load(fragment);
            ++iterator_B;
            store.store(convert(fragment));
            store.add_pointer_offset(Storage::slot_stride_B());
        }
    });
    EXPECT_EQ(accesses_beyond_k_range().load(), 0);

    // The residue tile first: slot 0 holds the range's first (length mod 64) K
    // rows, slot 1 the next 64. Codes outside the range or the columns are not
    // read and enter as 0. The scale is the smallest power of two that takes the
    // lowest code (-128 or -8) to -inf in half: an unread weight stays 0 even
    // then, so that its zero activation contributes 0 and not NaN.
    using Dequantizer = typename Production::Dequantizer;
    half_t const scale(p.bits == 8 ? 512.0f : 8192.0f);
    std::vector<half_t> scale_row(128, scale);
    Dequantizer const dequantizer(typename Dequantizer::TensorRef(scale_row.data(), RowMajor(128)), 0, 0);
    typename Dequantizer::FragmentScale scales;
    dequantizer.load(scales);
    int const residue = (p.k_end - p.k_begin) % 64 == 0 ? 64 : (p.k_end - p.k_begin) % 64;
    auto const layout = Storage::LayoutB();
    int mismatches = 0;
    for (int t = 0; t < k_tiles; ++t)
    {
        int const first_row = p.k_begin + (t == 0 ? 0 : residue + 64 * (t - 1));
        int const rows = t == 0 ? residue : 64;
        for (int r = 0; r < 64; ++r)
        {
            for (int c0 = 0; c0 < 128; c0 += Dequantizer::kColumnsPerLane)
            {
                typename Dequantizer::FragmentB values;
                for (int i = 0; i < Dequantizer::kColumnsPerLane; ++i)
                {
                    values[i] = storage->b_stages.data()[layout(cutlass::MatrixCoord(64 * t + r, c0 + i))];
                }
                dequantizer.dequantize(values, scales);
                for (int i = 0; i < Dequantizer::kColumnsPerLane; ++i)
                {
                    int const c = c0 + i;
                    int const k = first_row + r;
                    int const n = p.tile_n * 128 + c;
                    int const q = r < rows && k < p.k_end && n < p.N ? w.at(k, n) : 0;
                    float const want = float(half_t(float(q) * float(scale)));
                    float const got = float(values[i]);
                    if (got != want && ++mismatches <= 5)
                    {
                        ADD_FAILURE() << "slot " << t << " row " << r << " column " << c << ": " << got
                                      << ", expected " << want;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
}

class VoltaMainLoopBPath : public ::testing::TestWithParam<VoltaBPath>
{
};

TEST_P(VoltaMainLoopBPath, StoresTheSignedWeightsOfItsKRangeAsHalf)
{
    if (GetParam().bits == 8)
    {
        run_volta_b_path<uint8_t>(GetParam());
    }
    else
    {
        run_volta_b_path<uint4b_t>(GetParam());
    }
}

// Short K ranges (a residue tile of 8 rows, a range of 56 or 40 rows from a
// slice start), n not a multiple of 128 (72 and 8 valid columns).
INSTANTIATE_TEST_SUITE_P(Widths, VoltaMainLoopBPath,
    ::testing::Values(VoltaBPath{"int8_k72_residue_first", 8, 72, 200, 0, 72, 1},
        VoltaBPath{"int8_slice_from_16", 8, 144, 136, 16, 72, 1},
        VoltaBPath{"int4_slice_from_32_k72", 4, 104, 72, 32, 104, 0},
        VoltaBPath{"int4_slice_from_64", 4, 192, 264, 64, 104, 2}),
    [](::testing::TestParamInfo<VoltaBPath> const& info) { return std::string(info.param.name); });

} // namespace
