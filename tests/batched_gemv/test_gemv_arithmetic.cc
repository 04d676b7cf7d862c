// The batched GEMV's device arithmetic, run on the host: the instruction
// emulations, the conversion of stored codes to half precision (exhaustively),
// the reading of the preprocessed layout, and a host model of whole blocks
// against a plain reference.
#include "gemv_testing.h"

#include "batched_gemv/gemv_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
namespace gemv = larkspire::kernels::gemv;
using gemv_testing::Config;
using gemv_testing::from_half;
using gemv_testing::to_half;
using lk::WeightOnlyQuantType;

// ---------------------------------------------------------------------------
// Reference rounding of exact values to half precision, in integers: a value is
// mantissa * 2^exponent with exponent >= -48 (a product of two halves).
// ---------------------------------------------------------------------------
struct Exact
{
    __int128 mantissa; // value = mantissa * 2^-48
};

Exact exact_of(uint16_t h)
{
    int const e = (h >> 10) & 0x1F;
    int64_t const m = e ? (h & 0x3FF) | 0x400 : (h & 0x3FF);
    int const shift = (e ? e - 25 : -24) + 48;
    __int128 v = static_cast<__int128>(m) << shift;
    return Exact{(h & 0x8000) ? -v : v};
}

Exact exact_product(uint16_t a, uint16_t b)
{
    // (ma * 2^-48) * (mb * 2^-48) = ma * mb * 2^-96: rescale both halves first.
    int const ea = (a >> 10) & 0x1F;
    int const eb = (b >> 10) & 0x1F;
    int64_t const ma = ea ? (a & 0x3FF) | 0x400 : (a & 0x3FF);
    int64_t const mb = eb ? (b & 0x3FF) | 0x400 : (b & 0x3FF);
    int const shift = (ea ? ea - 25 : -24) + (eb ? eb - 25 : -24) + 48; // >= 0
    __int128 v = static_cast<__int128>(ma * mb) << shift;
    return Exact{((a ^ b) & 0x8000) ? -v : v};
}

// Round to nearest even; `negative_zero` gives the sign of an exact zero.
uint16_t round_exact(Exact x, bool negative_zero)
{
    if (x.mantissa == 0)
    {
        return negative_zero ? 0x8000 : 0;
    }
    uint16_t const sign = x.mantissa < 0 ? 0x8000 : 0;
    unsigned __int128 m = x.mantissa < 0 ? -x.mantissa : x.mantissa;
    int top = 127;
    while (!((m >> top) & 1))
    {
        --top;
    }
    int const value_exponent = top - 48;                              // floor(log2 |x|)
    int const quantum = std::max(value_exponent - 10, -24) + 48;      // in units of 2^-48
    unsigned __int128 const units = m >> quantum;
    unsigned __int128 const rest = m - (units << quantum);
    unsigned __int128 const half = static_cast<unsigned __int128>(1) << (quantum - 1);
    unsigned __int128 rounded = units + ((rest > half || (rest == half && (units & 1))) ? 1 : 0);
    int exponent_field = value_exponent < -14 ? 0 : value_exponent + 15;
    if (exponent_field == 0)
    {
        return static_cast<uint16_t>(sign | static_cast<uint16_t>(rounded)); // 1024 is the smallest normal
    }
    if (rounded == 2048)
    {
        rounded = 1024;
        ++exponent_field;
    }
    if (exponent_field >= 31)
    {
        return static_cast<uint16_t>(sign | 0x7C00);
    }
    return static_cast<uint16_t>(sign | (exponent_field << 10) | static_cast<uint16_t>(rounded - 1024));
}

bool finite_half(uint16_t h)
{
    return ((h >> 10) & 0x1F) != 0x1F;
}

// Random finite halves, biased towards the awkward ones: subnormals, values near
// the largest half, and the same exponent as another operand.
std::vector<uint16_t> test_halves(size_t count, uint32_t seed)
{
    std::vector<uint16_t> v = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x7BFF, 0xFBFF, 0x3C00, 0xBC00,
        0x3C01, 0x3800, 0x6400, 0xE408, 0xE480, 0x2C00, 0xD480, 0x5BFF, 0x1400};
    std::mt19937 rng(seed);
    while (v.size() < count)
    {
        uint16_t const h = static_cast<uint16_t>(rng());
        if (finite_half(h))
        {
            v.push_back(h);
        }
    }
    return v;
}

TEST(GemvHalfArithmetic, HostEmulationIsCorrectlyRounded)
{
    std::vector<uint16_t> const a = test_halves(4000, 1);
    std::vector<uint16_t> const b = test_halves(4000, 2);
    std::vector<uint16_t> const c = test_halves(4000, 3);
    int failures = 0;
    for (size_t i = 0; i < a.size() && failures < 10; ++i)
    {
        for (size_t j = 0; j < 50; ++j)
        {
            uint16_t const x = a[i];
            uint16_t const y = b[(i * 7 + j) % b.size()];
            uint16_t const z = c[(i * 13 + j * 3) % c.size()];
            bool const product_negative = ((x ^ y) & 0x8000) != 0;

            Exact sum{exact_of(x).mantissa + exact_of(z).mantissa};
            uint16_t const add_expected = round_exact(sum, (x & 0x8000) && (z & 0x8000));
            Exact const product = exact_product(x, y);
            uint16_t const mul_expected = round_exact(product, product_negative);
            Exact const fused{product.mantissa + exact_of(z).mantissa};
            uint16_t const fma_expected = round_exact(fused, product_negative && (z & 0x8000));

            uint16_t const add = gemv::host::half_add(x, z);
            uint16_t const mul = gemv::host::half_mul(x, y);
            uint16_t const fma = gemv::host::half_fma(x, y, z);
            if (add != add_expected || mul != mul_expected || fma != fma_expected)
            {
                ++failures;
                ADD_FAILURE() << std::hex << "x=" << x << " y=" << y << " z=" << z << ": add " << add << " (expected "
                              << add_expected << "), mul " << mul << " (" << mul_expected << "), fma " << fma << " ("
                              << fma_expected << ")";
            }
        }
    }
}

TEST(GemvHalfArithmetic, PairedOperationsWorkOnBothHalves)
{
    uint32_t const a = 0x3C00BC00u; // (low -1, high 1)
    uint32_t const b = 0x40004000u; // (2, 2)
    EXPECT_EQ(gemv::hadd2(a, b), 0x42003C00u);                 // (1, 3)
    EXPECT_EQ(gemv::hmul2(a, b), 0x4000C000u);                 // (-2, 2)
    EXPECT_EQ(gemv::hfma2(a, b, 0x3C003C00u), 0x4200BC00u);    // (-1, 3)
    // A fused multiply-add rounds once: (1 + 2^-10)^2 - (1 + 2^-9) is 2^-20, while
    // the rounded square is 1 + 2^-9.
    EXPECT_EQ(gemv::hfma2(0x3C013C01u, 0x3C013C01u, 0xBC02BC02u), 0x00100010u);
    EXPECT_EQ(gemv::hadd2(gemv::hmul2(0x3C013C01u, 0x3C013C01u), 0xBC02BC02u), 0u);
    EXPECT_EQ(gemv::float_to_half(65519.0f), 0x7BFF);
    EXPECT_EQ(gemv::float_to_half(65520.0f), 0x7C00);
    EXPECT_EQ(gemv::float_to_half(std::ldexp(1.0f, -25)), 0x0000);        // tie to even zero
    EXPECT_EQ(gemv::float_to_half(std::ldexp(3.0f, -26)), 0x0001);
    EXPECT_EQ(gemv::half_to_float(0x0001), std::ldexp(1.0f, -24));
}

TEST(GemvInstructions, BytePermuteSelectsBytesAndSigns)
{
    uint32_t const a = 0x83828180u;
    uint32_t const b = 0x07060504u;
    struct Case
    {
        uint32_t selector;
        uint32_t expected;
    };
    for (Case const& c : {Case{0x3210, a}, Case{0x7654, b}, Case{0x0123, 0x80818283u}, Case{0x5250, 0x05820580u},
             Case{0x5351, 0x05830581u}, Case{0x4444, 0x04040404u}, Case{0x8888, 0xFFFFFFFFu},
             Case{0xC4C0, 0x00040080u}})
    {
        EXPECT_EQ(gemv::byte_perm(a, b, c.selector), c.expected) << std::hex << c.selector;
    }
}

TEST(GemvInstructions, ThreeInputLogicFollowsItsTruthTable)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i)
    {
        uint32_t const a = rng(), b = rng(), c = rng();
        ASSERT_EQ(gemv::lop3<(0xF0 & 0xCC) | 0xAA>(a, b, c), (a & b) | c);
        ASSERT_EQ(gemv::lop3<0xF0 ^ 0xCC ^ 0xAA>(a, b, c), a ^ b ^ c);
        ASSERT_EQ(gemv::lop3<(0xF0 & ~0xCC) | (0xCC & 0xAA)>(a, b, c), (a & ~b) | (b & c));
        ASSERT_EQ(gemv::lop3<0x00>(a, b, c), 0u);
        ASSERT_EQ(gemv::lop3<0xFF>(a, b, c), 0xFFFFFFFFu);
    }
}

// Every byte value in every position, and every 16-bit pattern of the bytes
// that convert together.
TEST(GemvConversion, EveryInt8CodeDecodesToItsValue)
{
    for (uint32_t x = 0; x < 65536; ++x)
    {
        uint32_t const y = (x * 40503u + 12345u) & 0xFFFFu;
        for (uint32_t const v : {(x & 0xFF) | ((x >> 8) << 16) | ((y & 0xFF) << 8) | ((y >> 8) << 24),
                 (y & 0xFF) | ((y >> 8) << 16) | ((x & 0xFF) << 8) | ((x >> 8) << 24)})
        {
            uint32_t out[2];
            gemv::convert_int8_word(v, out);
            // bytes 0 and 2 give rows (r, r + 1); bytes 1 and 3 give rows (r + 8, r + 9)
            int const byte[4] = {int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)};
            ASSERT_EQ(from_half(out[0] & 0xFFFF), byte[0] - 128) << std::hex << v;
            ASSERT_EQ(from_half(out[0] >> 16), byte[2] - 128) << std::hex << v;
            ASSERT_EQ(from_half(out[1] & 0xFFFF), byte[1] - 128) << std::hex << v;
            ASSERT_EQ(from_half(out[1] >> 16), byte[3] - 128) << std::hex << v;
            ASSERT_EQ(out[0] & 0x80008000u, (byte[0] < 128 ? 0x8000u : 0u) | (byte[2] < 128 ? 0x80000000u : 0u))
                << "zero must come out as +0: " << std::hex << v;
        }
    }
}

TEST(GemvConversion, EveryInt4PatternDecodesToItsValue)
{
    for (uint32_t x = 0; x < 65536; ++x)
    {
        uint32_t const y = (x * 40503u + 12345u) & 0xFFFFu;
        for (uint32_t const v : {x | (y << 16), y | (x << 16)})
        {
            uint32_t out[4];
            gemv::convert_int4_word(v, out);
            // nibble p gives row r + 8p, nibble p + 4 row r + 8p + 1
            for (int p = 0; p < 4; ++p)
            {
                int const lo = static_cast<int>((v >> (4 * p)) & 0xF) - 8;
                int const hi = static_cast<int>((v >> (4 * p + 16)) & 0xF) - 8;
                ASSERT_EQ(from_half(out[p] & 0xFFFF), lo) << std::hex << v << " part " << p;
                ASSERT_EQ(from_half(out[p] >> 16), hi) << std::hex << v << " part " << p;
                ASSERT_NE(out[p] & 0xFFFF, 0x8000u) << std::hex << v;
                ASSERT_NE(out[p] >> 16, 0x8000u) << std::hex << v;
            }
        }
    }
}

// The values the kernel's reading rule recovers from a laid-out weight: the
// piece of every (column group, slice, column), converted word by word.
template <WeightOnlyQuantType W>
std::vector<int> decode_like_kernel(const std::vector<uint8_t>& weight, int k, int n)
{
    using Format = gemv::WeightFormat<W>;
    std::vector<int> q(static_cast<size_t>(k) * n, 1000);
    for (int group = 0; group < n / Format::kInterleave; ++group)
    {
        for (int slice = 0; slice < k / Format::kSliceRows; ++slice)
        {
            for (int c = 0; c < Format::kInterleave; ++c)
            {
                gemv::Words4 const piece = gemv::load16(weight.data(), Format::piece_offset(group, slice, c, k));
                for (int word = 0; word < 4; ++word)
                {
                    uint32_t out[Format::kPairsPerWord];
                    Format::convert(piece.w[word], out);
                    for (int part = 0; part < Format::kPairsPerWord; ++part)
                    {
                        int const row = slice * Format::kSliceRows + 2 * Format::pair_index(word, part);
                        int const col = group * Format::kInterleave + c;
                        q[static_cast<size_t>(row) * n + col] = static_cast<int>(from_half(out[part] & 0xFFFF));
                        q[static_cast<size_t>(row + 1) * n + col] = static_cast<int>(from_half(out[part] >> 16));
                    }
                }
            }
        }
    }
    return q;
}

struct LayoutCase
{
    WeightOnlyQuantType width;
    int k;
    int n;
};

class GemvLayout : public ::testing::TestWithParam<LayoutCase>
{
};

// Random matrices that hold every value in every position of a word: the
// library's preprocessing and the index-formula encoder agree, and the kernel's
// reading rule gives back every element.
TEST_P(GemvLayout, KernelReadsWhatThePreprocessingWrote)
{
    LayoutCase const c = GetParam();
    bool const four = c.width == WeightOnlyQuantType::FourBit;
    std::mt19937 rng(c.k * 1000 + c.n);
    std::vector<int8_t> q(static_cast<size_t>(c.k) * c.n);
    for (size_t i = 0; i < q.size(); ++i)
    {
        // sweeps every value through every position, then random
        int const range = four ? 16 : 256;
        int const v = i < static_cast<size_t>(range) * 64 ? static_cast<int>((i + i / range) % range)
                                                          : static_cast<int>(rng() % range);
        q[i] = static_cast<int8_t>(v - range / 2);
    }
    std::vector<uint8_t> const library = gemv_testing::preprocess_with_library(q, c.k, c.n, c.width);
    std::vector<uint8_t> const formula = gemv_testing::encode_weight(q, c.k, c.n, c.width);
    ASSERT_EQ(library.size(), formula.size());
    EXPECT_TRUE(library == formula) << "preprocessing and layout formulas disagree";

    std::vector<int> const decoded = four ? decode_like_kernel<WeightOnlyQuantType::FourBit>(library, c.k, c.n)
                                          : decode_like_kernel<WeightOnlyQuantType::EightBit>(library, c.k, c.n);
    int mismatches = 0;
    for (size_t i = 0; i < q.size() && mismatches < 10; ++i)
    {
        if (decoded[i] != q[i])
        {
            ++mismatches;
            ADD_FAILURE() << "row " << i / c.n << " column " << i % c.n << ": read " << decoded[i] << ", stored "
                          << int(q[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, GemvLayout,
    ::testing::Values(LayoutCase{WeightOnlyQuantType::EightBit, 64, 64},
        LayoutCase{WeightOnlyQuantType::EightBit, 256, 128}, LayoutCase{WeightOnlyQuantType::EightBit, 192, 64},
        LayoutCase{WeightOnlyQuantType::FourBit, 64, 64}, LayoutCase{WeightOnlyQuantType::FourBit, 256, 128},
        LayoutCase{WeightOnlyQuantType::FourBit, 192, 64}),
    [](const ::testing::TestParamInfo<LayoutCase>& info)
    {
        return std::string(info.param.width == WeightOnlyQuantType::FourBit ? "int4" : "int8") + "_k"
            + std::to_string(info.param.k) + "_n" + std::to_string(info.param.n);
    });

// ---------------------------------------------------------------------------
// Host model of whole blocks.
// ---------------------------------------------------------------------------

class GemvModel : public ::testing::TestWithParam<Config>
{
};

// Small integers and signs keep every partial sum exact: the model must give
// exactly the rounded true result, so any misplaced row, column, scale, zero
// point, bias or input scale shows.
TEST_P(GemvModel, ExactValuesGiveTheRoundedExactResult)
{
    Config const config = GetParam();
    for (int const k : {config.group_size ? 256 : 128, 512})
    {
        gemv_testing::Problem const p = gemv_testing::make_problem(config, 48, k, gemv_testing::Values::Exact, k + 17);
        std::vector<uint16_t> const out = gemv_testing::run_model(p);
        gemv_testing::Reference const ref = gemv_testing::reference(p);
        for (size_t i = 0; i < out.size(); ++i)
        {
            ASSERT_EQ(out[i], to_half(ref.value[i]))
                << "k=" << k << " row " << i / p.n << " column " << i % p.n << ": " << from_half(out[i]) << " vs "
                << ref.value[i];
        }
    }
}

// The model's output against the plain reference, within the bound of half
// accumulation; the worst error relative to the bound is recorded.
void expect_within_half_accumulation_bound(const gemv_testing::Problem& p)
{
    std::vector<uint16_t> const out = gemv_testing::run_model(p);
    gemv_testing::Reference const ref = gemv_testing::reference(p);
    double worst = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
    {
        double const err = std::fabs(from_half(out[i]) - ref.value[i]);
        ASSERT_LE(err, ref.bound[i]) << "k=" << p.k << " row " << i / p.n << " column " << i % p.n << ": "
                                     << from_half(out[i]) << " vs " << ref.value[i];
        worst = std::max(worst, err / ref.bound[i]);
    }
    ::testing::Test::RecordProperty("worst_error_over_bound_k" + std::to_string(p.k), std::to_string(worst));
}

// Ordinary values, k long enough for several slices per thread in most
// configurations: within the bound of half-precision accumulation.
TEST_P(GemvModel, RandomValuesStayWithinTheHalfAccumulationBound)
{
    expect_within_half_accumulation_bound(
        gemv_testing::make_problem(GetParam(), 32, 2048, gemv_testing::Values::Random, 99));
}

// A long reduction over one block's columns: every thread of every
// configuration sums at least three slices in half precision. With exact
// values the result is the rounded exact sum, so a slice read twice, skipped,
// or scaled with another group's scale shows; with ordinary values it stays
// within the bound of half accumulation.
TEST_P(GemvModel, LongReductionSumsEverySliceOnce)
{
    Config const config = GetParam();
    int const k = 18432;
    gemv_testing::Shape const shape = gemv_testing::expected_shape(config);
    int const slices = k / (config.width == WeightOnlyQuantType::FourBit ? 32 : 16);
    ASSERT_GE(slices / (shape.threads / shape.column_groups), 3) << "fewest slices of a thread";

    gemv_testing::Problem const p
        = gemv_testing::make_problem(config, shape.columns(), k, gemv_testing::Values::ExactNarrow, 103);
    std::vector<uint16_t> const out = gemv_testing::run_model(p);
    gemv_testing::Reference const ref = gemv_testing::reference(p);
    for (size_t i = 0; i < out.size(); ++i)
    {
        ASSERT_EQ(out[i], to_half(ref.value[i]))
            << "row " << i / p.n << " column " << i % p.n << ": " << from_half(out[i]) << " vs " << ref.value[i];
    }
    expect_within_half_accumulation_bound(
        gemv_testing::make_problem(config, shape.columns(), k, gemv_testing::Values::Random, 101));
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GemvModel, ::testing::ValuesIn(gemv_testing::all_kernel_configs()),
    [](const ::testing::TestParamInfo<Config>& info) { return gemv_testing::test_name(info.param); });

TEST(GemvModelEdges, ZeroActivationsAndEmptyReductionGiveTheBias)
{
    for (bool bias : {false, true})
    {
        Config const config{3, WeightOnlyQuantType::FourBit, 64, true, bias, true};
        gemv_testing::Problem p = gemv_testing::make_problem(config, 16, 128, gemv_testing::Values::Random, 5);
        std::fill(p.input.begin() + p.k, p.input.begin() + 2 * p.k, uint16_t{0}); // row 1 all zero
        std::vector<uint16_t> out = gemv_testing::run_model(p);
        for (int col = 0; col < p.n; ++col)
        {
            EXPECT_EQ(out[p.n + col], bias ? p.bias[col] : uint16_t{0}) << "column " << col;
        }
        gemv_testing::Problem const empty = gemv_testing::make_problem(config, 16, 0, gemv_testing::Values::Random, 5);
        out = gemv_testing::run_model(empty);
        for (size_t i = 0; i < out.size(); ++i)
        {
            EXPECT_EQ(out[i], bias ? empty.bias[i % empty.n] : uint16_t{0}) << "k = 0, output " << i;
        }
    }
}

TEST(GemvModelEdges, ZeroCodeDequantizesToTheZeroPoint)
{
    for (auto width : {WeightOnlyQuantType::FourBit, WeightOnlyQuantType::EightBit})
    {
        Config const config{1, width, 128, true, false, false};
        gemv_testing::Problem p = gemv_testing::make_problem(config, 16, 128, gemv_testing::Values::Random, 8);
        std::fill(p.q.begin(), p.q.end(), int8_t{0}); // stored 0x80 / nibble 8
        std::fill(p.input.begin(), p.input.end(), to_half(1.0));
        p.weight = gemv_testing::encode_weight(p.q, p.k, p.n, width);
        ASSERT_EQ(p.weight[0], width == WeightOnlyQuantType::FourBit ? 0x88 : 0x80);
        std::vector<uint16_t> const out = gemv_testing::run_model(p);
        gemv_testing::Reference const ref = gemv_testing::reference(p); // 128 * zero point
        for (int col = 0; col < p.n; ++col)
        {
            EXPECT_NEAR(from_half(out[col]), ref.value[col], ref.bound[col]);
            EXPECT_NEAR(from_half(out[col]), 128 * from_half(p.zeros[col]), ref.bound[col]);
        }
    }
}

TEST(GemvModelEdges, UnitInputScalesChangeNothing)
{
    for (Config config : {Config{2, WeightOnlyQuantType::EightBit, 0, false, false, true},
             Config{4, WeightOnlyQuantType::FourBit, 64, true, true, true}})
    {
        gemv_testing::Problem p = gemv_testing::make_problem(config, 32, 512, gemv_testing::Values::Random, 3);
        std::fill(p.input_scales.begin(), p.input_scales.end(), to_half(1.0));
        std::vector<uint16_t> const with_scales = gemv_testing::run_model(p);
        p.config.input_scales = false;
        p.input_scales.clear();
        EXPECT_EQ(with_scales, gemv_testing::run_model(p)) << config.describe();
    }
}

} // namespace
