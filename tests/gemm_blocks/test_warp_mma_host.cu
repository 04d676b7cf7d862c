// The warp-level data path, run on the host by simulated warps: shared memory is
// filled with the k-tile chunks exactly where the main loop's global and
// shared-memory iterators put them, then every warp of the threadblock loads its
// A and B fragments with ldmatrix, converts and scales the codes and runs the
// tensor-core instructions (16x8x16 and 16x8x8). The warp tiles' products must
// equal the reference product of the dequantized weights. For the Volta
// multiply, which is device code only: the columns its dequantizer scales.

#include "gemm_blocks/device_kernels.h"
#include "gemm_blocks/fragment_layout.h"
#include "gemm_blocks/host_simt.h"
#include "gemm_blocks/weight_encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using cutlass::gemm::GemmShape;
using namespace gemm_blocks_test;

enum class Data
{
    Integers,      // integer activations, power-of-two scales: every product and sum exact
    RoundedScales, // activations in {-1, 0, 1}, scales whose products round in half
};

template <typename ElementB, int TileM, int InstructionK>
struct WarpCase
{
    using Config = WarpConfig<ElementB, TileM, InstructionK>;
    using WarpMma = typename Config::WarpMma;
    using SharedStorage = typename Config::SharedStorage;
    static int const kBits = Config::kBits;

    static void fill_slot(SharedStorage& storage, int slot, int ktile, std::vector<half_t> const& a, int lda,
        std::vector<uint8_t> const& b, int K)
    {
        for (int thread = 0; thread < 128; ++thread)
        {
            copy_ktile_to_slot<Config>(storage, thread, slot, ktile, a.data(), lda, b.data(), K);
        }
    }

    static void run(Data data, unsigned seed)
    {
        std::mt19937 rng(seed);
        int const K = 128; // two k-tiles; the second one goes to slot 1
        QuantizedWeights w = random_weights(K, 128, kBits, rng);
        std::vector<half_t> a;
        if (data == Data::Integers)
        {
            power_of_two_scales(w, rng);
            a = random_activations(TileM, K, 8, rng);
        }
        else
        {
            rounding_scales(w, rng);
            a = random_activations(TileM, K, 1, rng);
        }
        std::vector<uint8_t> const encoded = encode(w);

        auto storage = std::make_unique<SharedStorage>();
        std::memset(storage.get(), 0xEE, sizeof(SharedStorage));
        for (int n = 0; n < 128; ++n)
        {
            storage->scale_row.data()[n] = w.scale[n];
        }
        int const kSlot = 1, kTile = 1;
        fill_slot(*storage, kSlot, kTile, a, K, encoded, K);

        using FragmentC = typename WarpMma::FragmentC;
        std::vector<FragmentC> accumulators(128);

        HostBlock block(128);
        block.run([&](int thread) {
            FragmentC acc;
            acc.clear();
            warp_tile_product<Config>(*storage, kSlot, thread / 32, thread % 32, acc);
            accumulators[thread] = acc;
        });

        std::vector<double> const expected = reference_product(a, TileM, K, w, 64 * kTile, 64 * kTile + 64);
        int mismatches = 0;
        for (int thread = 0; thread < 128; ++thread)
        {
            for (int i = 0; i < FragmentC::kElements; ++i)
            {
                cutlass::MatrixCoord const c = accumulator_coord(thread % 32, i, TileM / 16);
                int const col = 32 * (thread / 32) + c.column();
                double const want = expected[size_t(c.row()) * w.N + col];
                float const got = accumulators[thread][i];
                if (double(got) != want && ++mismatches <= 5)
                {
                    ADD_FAILURE() << "thread " << thread << " accumulator " << i << " (row " << c.row() << ", column "
                                  << col << "): " << got << ", expected " << want;
                }
            }
        }
        EXPECT_EQ(mismatches, 0);
    }
};

struct WarpCaseEntry
{
    std::string name;
    void (*run)(Data, unsigned);
};

void PrintTo(WarpCaseEntry const& entry, std::ostream* os)
{
    *os << entry.name;
}

class WarpLevelMultiply : public ::testing::TestWithParam<WarpCaseEntry>
{
};

TEST_P(WarpLevelMultiply, ProductEqualsDequantizedReference)
{
    GetParam().run(Data::Integers, 101);
    GetParam().run(Data::Integers, 202);
}

TEST_P(WarpLevelMultiply, ScaledWeightsAreRoundedToHalfBeforeTheMultiply)
{
    GetParam().run(Data::RoundedScales, 303);
}

// The twelve instances: Ampere-class (16x8x16) and Turing (16x8x8), both widths,
// warp tiles 32, 64 and 128 x 32 x 64.
INSTANTIATE_TEST_SUITE_P(Instances, WarpLevelMultiply,
    ::testing::Values(WarpCaseEntry{"int8_m32_k16", &WarpCase<uint8_t, 32, 16>::run},
        WarpCaseEntry{"int8_m64_k16", &WarpCase<uint8_t, 64, 16>::run},
        WarpCaseEntry{"int8_m128_k16", &WarpCase<uint8_t, 128, 16>::run},
        WarpCaseEntry{"int4_m32_k16", &WarpCase<uint4b_t, 32, 16>::run},
        WarpCaseEntry{"int4_m64_k16", &WarpCase<uint4b_t, 64, 16>::run},
        WarpCaseEntry{"int4_m128_k16", &WarpCase<uint4b_t, 128, 16>::run},
        WarpCaseEntry{"int8_m32_k8", &WarpCase<uint8_t, 32, 8>::run},
        WarpCaseEntry{"int8_m64_k8", &WarpCase<uint8_t, 64, 8>::run},
        WarpCaseEntry{"int8_m128_k8", &WarpCase<uint8_t, 128, 8>::run},
        WarpCaseEntry{"int4_m32_k8", &WarpCase<uint4b_t, 32, 8>::run},
        WarpCaseEntry{"int4_m64_k8", &WarpCase<uint4b_t, 64, 8>::run},
        WarpCaseEntry{"int4_m128_k8", &WarpCase<uint4b_t, 128, 8>::run}),
    [](::testing::TestParamInfo<WarpCaseEntry> const& info) { return info.param.name; });

// The chunk a thread fetches from the weight view is stored where the warps
// expect that chunk's weights: every code of the shared tile decodes to the
// weight at its own K x N position.
TEST(SharedTileFill, ChunksLandAtTheirLogicalPositions)
{
    auto check = [](auto tag) {
        using Case = decltype(tag);
        std::mt19937 rng(7);
        int const K = 128;
        QuantizedWeights w = random_weights(K, 128, Case::kBits, rng);
        std::vector<uint8_t> const encoded = encode(w);
        std::vector<half_t> a(size_t(32) * K, half_t(0.0f));
        auto storage = std::make_unique<typename Case::SharedStorage>();
        Case::fill_slot(*storage, 1, 1, a, K, encoded, K);
        auto const layout_B = Case::SharedStorage::LayoutB();
        uint8_t const* bytes = reinterpret_cast<uint8_t const*>(storage->b_stages.data());
        int const rows_per_run = 128 / Case::kBits;
        for (int n = 0; n < 128; ++n)
        {
            for (int k = 0; k < 64; ++k)
            {
                // The code of (k, n) sits in the 16-byte run of rows k - k % R .. in
                // the run's own (preprocessed) order.
                int const k0 = k - k % rows_per_run;
                int64_t const run = layout_B(cutlass::MatrixCoord(64 + k0, n)) * Case::kBits / 8;
                size_t const within = encoded_index(64 + k, n, K, Case::kBits)
                    - encoded_index(64 + k0, n, K, Case::kBits);
                unsigned code;
                if (Case::kBits == 8)
                {
                    code = bytes[run + within];
                }
                else
                {
                    code = (bytes[run + within / 2] >> (4 * (within % 2))) & 0xFu;
                }
                int const value = int(code) - (Case::kBits == 8 ? 128 : 8);
                ASSERT_EQ(value, w.at(64 + k, n)) << Case::kBits << "-bit k " << k << " n " << n;
            }
        }
    };
    check(WarpCase<uint8_t, 32, 16>{});
    check(WarpCase<uint4b_t, 32, 16>{});
}

// ---- Volta: the dequantizer's columns ----

// The Volta warp-level multiply reads B as half, one 16-byte access per lane and
// 4-deep step, through CUTLASS's warp iterator over the congruous layout (device
// code only). Its addressing, mirrored here over a slot whose every element
// holds its column and K row, shows which warp columns a lane's 8 halves belong
// to; the dequantizer must take exactly those columns' scales and multiply each
// half by its own, rounded to half.
TEST(VoltaDequantizer, ScalesEachLaneLoadByItsColumnsScales)
{
    using Mma = typename cutlass::gemm::threadblock::DefaultDqMma<half_t, cutlass::layout::RowMajor, uint8_t,
        cutlass::layout::RowMajor, half_t, float, cutlass::arch::Sm70, GemmShape<64, 128, 64>, GemmShape<64, 32, 64>,
        GemmShape<8, 8, 4>, 2>::ThreadblockMma;
    using Storage = typename Mma::SharedStorage;
    using Dequantizer = typename Mma::Dequantizer;
    using WarpIteratorB = typename Mma::Operator::IteratorB;
    using Policy = typename WarpIteratorB::Base::Policy;
    static_assert(Policy::LdsIterations::kCount == 1 && WarpIteratorB::Fragment::kElements == 8,
        "one 16-byte load per lane and step");

    // Element (r, c) of the two slots holds c + 128 (r mod 8), exact in half.
    auto storage = std::make_unique<Storage>();
    auto const layout = Storage::LayoutB();
    for (int r = 0; r < 128; ++r)
    {
        for (int c = 0; c < 128; ++c)
        {
            storage->b_stages.data()[layout(cutlass::MatrixCoord(r, c))] = half_t(float(c + 128 * (r % 8)));
        }
    }
    std::vector<half_t> scales(128);
    for (int c = 0; c < 128; ++c)
    {
        scales[c] = half_t(1.0f + float(c) / 128.0f + 1.0f / 4096.0f);
    }
    for (int c = 0; c < 128; ++c)
    {
        storage->scale_row.data()[c] = scales[c];
    }

    int const vectors_per_row = 128 / 8;
    half_t const* b = storage->b_stages.data();
    for (int warp_n = 0; warp_n < 4; ++warp_n)
    {
        for (int lane = 0; lane < 32; ++lane)
        {
            // The warp iterator's start (the warp's column tile, then the lane's
            // vector in the swizzled 4 x 4 block) and its step of 4 K rows.
            int const access_contiguous = (lane ^ (lane >> 3)) & 3;
            int const access_strided = (lane >> 3) & 3;
            int64_t const start = 8 * (access_contiguous + access_strided * vectors_per_row) + 32 * warp_n;
            Dequantizer const dequantizer(storage->operand_scale_ref(), warp_n, lane);
            typename Dequantizer::FragmentScale lane_scales;
            dequantizer.load(lane_scales);
            for (int step = 0; step < 16; ++step)
            {
                typename Mma::Operator::FragmentB fragment;
                std::memcpy(&fragment, b + start + step * 4 * 128, sizeof(fragment));
                for (int e = 0; e < 8; ++e)
                {
                    int const column = 32 * warp_n + Dequantizer::lane_column(lane) + e;
                    int const row = 4 * step + (lane & 3);
                    ASSERT_EQ(float(fragment[e]), float(column + 128 * (row % 8)))
                        << "warp " << warp_n << " lane " << lane << " step " << step << " element " << e;
                }
                // The same positions with weights -128 .. 127 instead.
                for (int e = 0; e < 8; ++e)
                {
                    fragment[e] = half_t(float((lane * 8 + e + step * 11) % 256 - 128));
                }
                typename Mma::Operator::FragmentB scaled = fragment;
                dequantizer.dequantize(scaled, lane_scales);
                for (int e = 0; e < 8; ++e)
                {
                    int const column = 32 * warp_n + Dequantizer::lane_column(lane) + e;
                    ASSERT_EQ(half_t(scaled[e]).raw(), half_t(float(fragment[e]) * float(scales[column])).raw())
                        << "warp " << warp_n << " lane " << lane << " element " << e;
                }
            }
        }
    }
}

} // namespace
