// The symmetric per-column quantizer against a plain reference, on the
// simulated device (whose compute capability picks the layout).

#include "tests/preprocessing/large_memory.h"
#include "tests/preprocessing/layout_reference.h"

#include "simcuda.h"

#include <cuda_fp16.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace layout_reference;

constexpr auto kInt8 = QuantType::Int8;
constexpr auto kInt4 = QuantType::PackedInt4;
// The value 2 differs from both kInt8 and kInt4, as the "Unsupported quantization type" case
// needs.
auto const kBadType = static_cast<QuantType>(2);
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float as_float(float x)
{
    return x;
}

float as_float(__half x)
{
    return __half2float(x);
}

// The target type appears only in the return value, so callers must spell it out, as in
// from_float<__half>(x). Just float and __half have definitions; another type would compile but
// not link.
template <typename T>
T from_float(float x);

template <>
float from_float<float>(float x)
{
    return x;
}

// Rounds to the nearest half, ties to even. Magnitudes from 65520 up become infinity, and very
// small ones become subnormals or zero.
template <>
__half from_float<__half>(float x)
{
    return __float2half_rn(x);
}

// Takes the bit pattern as uint32_t so that loop counters can pass the end of the 16-bit range
// without wrapping; the upper 16 bits are dropped.
float half_from_bits(uint32_t bits)
{
    return __half2float(__ushort_as_half(static_cast<unsigned short>(bits)));
}

// Compares bytes instead of values: two NaNs with the same pattern are equal, while +0 and -0
// differ. A plain == would have it the other way round in both cases.
template <typename T>
bool same_value(T a, T b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// E stacked matrices of rows x cols. Throughout the tests, element (e, r, j) sits at index (e *
// rows + r) * cols + j.
struct Shape
{
    size_t E, rows, cols;

    // The 2-D form drops E, so it describes the same data only when E is 1.
    std::vector<size_t> dims(bool three_d) const
    {
        return three_d ? std::vector<size_t>{E, rows, cols} : std::vector<size_t>{rows, cols};
    }
};

// What the quantizer must produce: the single-precision scales (also as
// ComputeType), the row-major codes as signed values, and the packed rows.
template <typename ComputeType>
struct Expected
{
    // One scale per column of each matrix, E * cols in total. The codes are divided by these float
    // values, not by stored_scales, which matters when ComputeType is __half.
    std::vector<float> scales;
    std::vector<ComputeType> stored_scales;
    std::vector<int> codes; // E * rows * cols
    std::vector<int8_t> unprocessed;
};

// Plain reference: maxima skip NaN, scale = max * 2^-(bits-1), code = round
// half away from zero of x / scale, Int8 saturating with NaN -> 127, PackedInt4
// through a 32-bit integer (NaN and out of range -> minimum) then clamped.
template <typename ComputeType, typename WeightType>
Expected<ComputeType> reference(const std::vector<WeightType>& w, Shape s, QuantType quant)
{
    Expected<ComputeType> ex;
    // The factor is 2^-7 or 2^-3, so a column maximum of 2 gives a scale of 1/64 for Int8 and 0.25
    // for PackedInt4.
    float const range = quant == kInt8 ? 1.0f / 128.0f : 1.0f / 8.0f;
    for (size_t e = 0; e < s.E; ++e)
    {
        // Maxima start afresh for each matrix, so equal column numbers in a stack still get
        // separate scales. Starting at zero gives a column of zeros and NaNs the scale 0.
        std::vector<float> maxima(s.cols, 0.0f);
        for (size_t r = 0; r < s.rows; ++r)
        {
            for (size_t j = 0; j < s.cols; ++j)
            {
                float const a = std::fabs(as_float(w[(e * s.rows + r) * s.cols + j]));
                // A comparison with NaN is false, which is how NaN is skipped. Infinity passes and
                // makes the scale infinite.
                if (a > maxima[j])
                {
                    maxima[j] = a;
                }
            }
        }
        // The scales of matrix e have to be appended before its codes are computed, since the next
        // loop reads them back at e * cols + j.
        for (size_t j = 0; j < s.cols; ++j)
        {
            ex.scales.push_back(maxima[j] * range);
            ex.stored_scales.push_back(from_float<ComputeType>(maxima[j] * range));
        }
        for (size_t r = 0; r < s.rows; ++r)
        {
            for (size_t j = 0; j < s.cols; ++j)
            {
                // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3. A
                // zero scale gives 0 / 0 = NaN, an infinite one gives 0 for finite weights and NaN
                // for infinite ones, so the clamps below must handle NaN.
                float const y = std::round(as_float(w[(e * s.rows + r) * s.cols + j]) / ex.scales[e * s.cols + j]);
                int v;
                if (quant == kInt8)
                {
                    // The positive maximum of a column divides to 128, one past the Int8 range,
                    // and is held at 127; a negative one reaches -128 unclamped. NaN is tested
                    // before the cast because converting it to int is undefined.
                    v = (std::isnan(y) || y >= 127.0f) ? 127 : y <= -128.0f ? -128 : static_cast<int>(y);
                }
                else
                {
                    // The range is checked first because an out-of-range float-to-int conversion
                    // is undefined in C++. Both bounds are exact floats; -2^31 itself fits and
                    // 2^31 does not.
                    bool const fits = !std::isnan(y) && y < 2147483648.0f && y >= -2147483648.0f;
                    int32_t const t = fits ? static_cast<int32_t>(y) : std::numeric_limits<int32_t>::min();
                    // NaN arrives here as the 32-bit minimum and ends at -8, so a column of zeros
                    // yields -8 in PackedInt4 but 127 in Int8.
                    v = t > 6 ? 7 : t < -7 ? -8 : t;
                }
                ex.codes.push_back(v);
            }
        }
    }
    ex.unprocessed = pack_row_major(ex.codes, quant);
    return ex;
}

// Result of one quantizer call with sentinel-filled outputs.
template <typename ComputeType>
struct Outcome
{
    std::string failure; // empty when the call succeeded
    std::vector<int8_t> processed;
    std::vector<int8_t> unprocessed;
    std::vector<ComputeType> scales;
    // Covers the whole buffer including its guard bytes, so one changed byte anywhere clears it.
    bool processed_untouched = false;
    // Covers just the bytes after the expected output. It also holds when no unprocessed buffer
    // was passed, because the local one then keeps its sentinels.
    bool unprocessed_guard_intact = false;
};

// 0x5A is also a possible output byte (90 as an Int8 code), so a single matching byte proves
// nothing; the checks look at whole ranges.
constexpr int8_t kSentinel = 0x5A;

template <typename ComputeType, typename WeightType>
Outcome<ComputeType> run(const std::vector<WeightType>& w, Shape s, bool three_d, QuantType quant,
    bool with_unprocessed = true)
{
    // Multiplying before dividing keeps the count exact for an even number of elements: 9 x 38
    // PackedInt4 codes are 342 * 4 / 8 = 171 bytes.
    size_t const bytes = s.E * s.rows * s.cols * (quant == kInt4 ? 4 : 8) / 8;
    size_t const guard = 64;
    Outcome<ComputeType> o;
    std::vector<int8_t> processed(bytes + guard, kSentinel);
    std::vector<int8_t> unprocessed(bytes + guard, kSentinel);
    // The extra last slot is a guard. Scales come from absolute values, so -1 cannot be a genuine
    // result.
    o.scales.assign(s.E * s.cols + 1, from_float<ComputeType>(-1.0f));
    // data() of an empty vector may be null, and a null weight pointer is refused with an error of
    // its own. The shapes with zero rows or columns would then fail for the wrong reason.
    WeightType const none{}; // an empty matrix still has a weight pointer
    try
    {
        marrowcore::symmetric_quantize<ComputeType, WeightType>(processed.data(),
            with_unprocessed ? unprocessed.data() : nullptr, o.scales.data(), w.empty() ? &none : w.data(),
            s.dims(three_d), quant);
    }
    catch (const std::runtime_error& e)
    {
        // The text is kept instead of letting the exception escape, so that callers can still
        // inspect what was written before the failure. Exceptions not derived from
        // std::runtime_error pass through to the test framework.
        o.failure = e.what();
    }
    // The sentinel checks have to run before the resizes below cut the guard bytes off.
    o.processed_untouched = std::all_of(processed.begin(), processed.end(), [](int8_t b) { return b == kSentinel; });
    o.unprocessed_guard_intact = std::all_of(unprocessed.begin() + static_cast<std::ptrdiff_t>(bytes),
        unprocessed.end(), [](int8_t b) { return b == kSentinel; });
    // EXPECT is used because the fatal ASSERT macros return without a value, which does not
    // compile in a function that returns an Outcome.
    EXPECT_TRUE(std::all_of(processed.begin() + static_cast<std::ptrdiff_t>(bytes), processed.end(),
        [](int8_t b) { return b == kSentinel; }))
        << "written past the processed output";
    EXPECT_TRUE(same_value(o.scales.back(), from_float<ComputeType>(-1.0f))) << "written past the scales";
    // Removes the guard slot once it is checked, leaving E * cols scales for expect_scales to
    // compare by size.
    o.scales.pop_back();
    processed.resize(bytes);
    unprocessed.resize(bytes);
    o.processed = processed;
    o.unprocessed = unprocessed;
    return o;
}

// Bitwise comparison of the scales, counted so that a wrong column set gives one message instead
// of thousands. A size mismatch leaves this helper but not the calling test.
template <typename ComputeType>
void expect_scales(const std::vector<ComputeType>& got, const Expected<ComputeType>& ex)
{
    ASSERT_EQ(got.size(), ex.stored_scales.size());
    size_t bad = 0;
    for (size_t j = 0; j < got.size(); ++j)
    {
        bad += !same_value(got[j], ex.stored_scales[j]);
    }
    EXPECT_EQ(bad, 0u) << "scales differ";
}

// Codes of matrix e read back from the processed buffer (2-D calls only).
std::vector<int> decoded(const std::vector<int8_t>& processed, Shape s, QuantType quant, int sm)
{
    // Collected row by row, the same order as Expected::codes, so the two vectors compare
    // directly.
    std::vector<int> q;
    for (size_t k = 0; k < s.rows; ++k)
    {
        for (size_t n = 0; n < s.cols; ++n)
        {
            q.push_back(decode(processed, k, n, s.rows, s.cols, quant, sm));
        }
    }
    return q;
}

// Random weights: mostly normal values, with columns of very different
// magnitudes, half subnormals, exact ties of x / scale and special values.
template <typename WeightType>
std::vector<WeightType> random_weights(Shape s, std::mt19937& rng, bool specials)
{
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    // One magnitude per column, shared by all matrices of a stack. For __half weights the
    // smallest, 2^-16, lies below the smallest normal half, 2^-14, so such columns hold mostly
    // subnormals.
    std::vector<float> column_scale(s.cols);
    for (auto& c : column_scale)
    {
        c = std::exp2(std::floor(unit(rng) * 24.0f) - 16.0f); // 2^-16 .. 2^7
    }
    std::vector<WeightType> w(s.E * s.rows * s.cols);
    for (size_t i = 0; i < w.size(); ++i)
    {
        float x = normal(rng) * column_scale[i % s.cols];
        if (specials)
        {
            // One draw picks the kind of value: 2% NaN, 1% infinity with the sign split evenly, 7%
            // ties, and the rest stay normal values.
            float const u = unit(rng);
            if (u < 0.02f)
            {
                x = kNaN;
            }
            else if (u < 0.03f)
            {
                x = u < 0.025f ? kInf : -kInf;
            }
            else if (u < 0.10f)
            {
                // Ties: with a column maximum of 128 * c (set below) the scale
                // is c, and (k + 1/2) * c divides to an exact half.
                x = (std::floor(normal(rng) * 20.0f) + 0.5f) * column_scale[i % s.cols];
            }
        }
        w[i] = from_float<WeightType>(x);
    }
    // Zero rows must be excluded because the row is picked with j % s.rows. At least one column is
    // needed too, since column 0 is written without a check.
    if (specials && s.rows > 0)
    {
        for (size_t e = 0; e < s.E; ++e)
        {
            for (size_t j = 0; j < s.cols; ++j)
            {
                // The planted value of column j goes to row j % rows, so the planted values run
                // down diagonals: with 16 rows, column 20 is set in row 4.
                size_t const i = (e * s.rows + (j % s.rows)) * s.cols + j;
                // With c the column's magnitude, +-128 * c makes the Int8 scale c, and 8 * c makes
                // the PackedInt4 scale c, unless the column also holds something larger such as
                // infinity. Columns with j % 5 of 3 or 4 keep their random maximum.
                switch (j % 5)
                {
                case 0: w[i] = from_float<WeightType>(128.0f * column_scale[j]); break;
                case 1: w[i] = from_float<WeightType>(-128.0f * column_scale[j]); break;
                case 2: w[i] = from_float<WeightType>(8.0f * column_scale[j]); break;
                default: break;
                }
            }
        }
        // One column of zeros and NaNs, one of half subnormals.
        for (size_t e = 0; e < s.E; ++e)
        {
            for (size_t r = 0; r < s.rows; ++r)
            {
                // Runs after the planting above and overwrites it for columns 0 and 1. Column 0
                // ends with a maximum of 0, hence scale 0 and NaN quotients throughout.
                w[(e * s.rows + r) * s.cols + 0] = from_float<WeightType>(r % 3 == 0 ? kNaN : 0.0f);
                if (s.cols > 1)
                {
                    // Values near 1e-6 are only some 17 steps of the smallest half subnormal,
                    // 2^-24, so rounding to __half leaves few distinct magnitudes.
                    w[(e * s.rows + r) * s.cols + 1] = from_float<WeightType>(normal(rng) * 1e-6f);
                }
            }
        }
    }
    return w;
}

// Fixture that selects the simulated device. GoogleTest builds a new fixture object for each test,
// so reset_ is created before the test body and destroyed after it.
class Quantizer : public ::testing::Test
{
protected:
    void use_device(int sm)
    {
        // Starts from the nearest listed architecture at or below sm, then overwrites the version:
        // 72 uses the 7.0 description with minor 2, and 89 the 8.0 one with minor 9.
        simcuda::SimulatedDevice d = simcuda::architecture(sm >= 80 ? 80 : sm >= 75 ? 75 : 70);
        d.major = sm / 10;
        d.minor = sm % 10;
        simcuda::set_devices({d});
    }

    simcuda::ScopedReset reset_;
};

// Runs one random matrix with and without the unprocessed output. Scales and row-major codes are
// compared even when the call is expected to fail, because quantization finishes before the layout
// step refuses the shape.
template <typename ComputeType, typename WeightType>
void check_against_reference(Shape s, bool three_d, QuantType quant, int sm, bool specials, std::mt19937& rng)
{
    std::vector<WeightType> const w = random_weights<WeightType>(s, rng, specials);
    Expected<ComputeType> const ex = reference<ComputeType>(w, s, quant);
    for (bool with_unprocessed : {true, false})
    {
        Outcome<ComputeType> const o = run<ComputeType>(w, s, three_d, quant, with_unprocessed);
        expect_scales(o.scales, ex);
        if (with_unprocessed)
        {
            EXPECT_EQ(o.unprocessed, ex.unprocessed);
            EXPECT_TRUE(o.unprocessed_guard_intact);
        }
        // Zero counts as a multiple of 64, so the 0 x 64 case must succeed with empty outputs,
        // while 7 x 45 and the 3-D stacks must be refused.
        bool const layout_accepts = !three_d && s.rows % 64 == 0 && s.cols % 64 == 0;
        if (layout_accepts)
        {
            EXPECT_EQ(o.failure, "");
            EXPECT_EQ(decoded(o.processed, s, quant, sm), ex.codes);
        }
        else
        {
            EXPECT_NE(o.failure, "");
            EXPECT_TRUE(o.processed_untouched);
        }
    }
}

TEST_F(Quantizer, MatchesPlainReference)
{
    struct Case
    {
        Shape shape;
        bool three_d;
        QuantType quant;
        bool specials;
    };
    // Column counts off the vector widths, 3-D stacks (quantized, then refused
    // by the preprocessing) and shapes the preprocessing refuses.
    std::vector<Case> const cases{
        {{1, 64, 64}, false, kInt8, true},
        {{1, 128, 192}, false, kInt8, false},
        {{1, 64, 64}, false, kInt4, true},
        {{1, 192, 128}, false, kInt4, false},
        {{1, 7, 45}, false, kInt8, true},
        {{1, 9, 38}, false, kInt4, true},
        {{3, 16, 72}, true, kInt8, true},
        {{2, 33, 70}, true, kInt4, true},
        {{1, 0, 64}, false, kInt8, false},
        {{2, 5, 0}, true, kInt4, false},
    };
    use_device(80);
    // One generator serves all cases in sequence, so adding or reordering a case changes the
    // weights of those after it.
    std::mt19937 rng(99);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.quant == kInt8 ? "int8 " : "int4 ") + std::to_string(c.shape.E) + "x"
            + std::to_string(c.shape.rows) + "x" + std::to_string(c.shape.cols));
        {
            SCOPED_TRACE("half weights, half scales");
            check_against_reference<__half, __half>(c.shape, c.three_d, c.quant, 80, c.specials, rng);
        }
        {
            SCOPED_TRACE("float weights, float scales");
            check_against_reference<float, float>(c.shape, c.three_d, c.quant, 80, c.specials, rng);
        }
        {
            SCOPED_TRACE("float weights, half scales");
            // The template arguments are scale type first, weight type second.
            check_against_reference<__half, float>(c.shape, c.three_d, c.quant, 80, c.specials, rng);
        }
    }
}

TEST_F(Quantizer, EveryHalfValueAgainstSeveralScales)
{
    // One column per scale; every row holds one of the 65536 half bit patterns.
    std::vector<float> const maxima{128.0f, 1.0f, 100.0f, 3.0e-3f, 65504.0f, 1.0e-7f};
    // Six columns do not suit the preprocessing, so this test ignores the failure text and the
    // processed buffer and compares scales and row-major codes only.
    Shape const s{1, 65536, maxima.size()};
    std::vector<__half> w(s.rows * s.cols);
    for (size_t r = 0; r < s.rows; ++r)
    {
        for (size_t j = 0; j < s.cols; ++j)
        {
            float const x = half_from_bits(static_cast<uint32_t>(r));
            // Keep each column's maximum at its chosen value.
            float const v = std::fabs(x) > maxima[j] ? 0.0f : x;
            // All NaN patterns are stored as one NaN. Both infinities exceed every chosen maximum
            // and have become 0 by now.
            w[r * s.cols + j] = std::isnan(x) ? __float2half_rn(kNaN) : __float2half_rn(v);
        }
    }
    for (size_t j = 0; j < s.cols; ++j)
    {
        // Row 0 held the pattern of +0, which still occurs where larger values were zeroed. The
        // maximum is rounded to a half as well: 1.0e-7 becomes 2^-23, whose scale is too small for
        // a half and is stored as 0, while the codes still use the float scale.
        w[j] = __float2half_rn(maxima[j]);
    }
    use_device(80);
    for (QuantType quant : {kInt8, kInt4})
    {
        Expected<__half> const ex = reference<__half>(w, s, quant);
        Outcome<__half> const o = run<__half>(w, s, false, quant);
        expect_scales(o.scales, ex);
        EXPECT_EQ(o.unprocessed, ex.unprocessed) << (quant == kInt8 ? "int8" : "int4");
    }
}

// ---------------------------------------------------------------------------
// Documented cases, 64 x 64 on an 8.0 device
// ---------------------------------------------------------------------------

// A 64 x 64 float matrix of small values with column 0 (rows 0..) set to `column0`.
std::vector<float> with_first_column(const std::vector<float>& column0)
{
    std::vector<float> w(64 * 64);
    for (size_t i = 0; i < w.size(); ++i)
    {
        // The remainder is cast to int before 3 is subtracted; in size_t, 0 - 3 would wrap to a
        // huge value. The results run from -0.03 to 0.03.
        w[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.01f;
    }
    for (size_t r = 0; r < 64; ++r)
    {
        // Rows past the given values become 0, so the maximum of column 0 comes from column0
        // alone.
        w[r * 64] = r < column0.size() ? column0[r] : 0.0f;
    }
    return w;
}

// Reads one code from the row-major output of a matrix 64 columns wide; other widths would index
// the wrong byte.
int code_at(const std::vector<int8_t>& unprocessed, size_t r, size_t j, QuantType quant)
{
    if (quant == kInt8)
    {
        return unprocessed[r * 64 + j];
    }
    // Two columns share a byte, the even one in the low nibble: 0x87 holds 7 for column 0 and 8
    // for column 1.
    unsigned const nibble = (static_cast<uint8_t>(unprocessed[r * 32 + j / 2]) >> (4 * (j % 2))) & 0xFu;
    // Nibbles 8 to 15 stand for -8 to -1 in two's complement.
    return nibble >= 8 ? static_cast<int>(nibble) - 16 : static_cast<int>(nibble);
}

TEST_F(Quantizer, DocumentedColumns)
{
    struct Case
    {
        QuantType quant;
        std::vector<float> column;
        float scale;
        std::vector<int> codes;
    };
    // In the first row the maximum 128 gives scale 1, so 128 saturates to 127 and -127.5 rounds
    // away from zero to -128. In the second, 0.0625 / 0.125 is a tie of 0.5 and becomes 1.
    // Infinite columns turn their own infinity into NaN and finite entries into 0.
    std::vector<Case> const cases{
        {kInt8, {128.0f, 2.5f, -2.5f, -127.5f}, 1.0f, {127, 3, -3, -128}},
        {kInt4, {1.0f, -1.0f, 0.5f, 0.0625f}, 0.125f, {7, -8, 4, 1}},
        {kInt8, {0.0f, 0.0f}, 0.0f, {127, 127}},
        {kInt4, {0.0f, 0.0f}, 0.0f, {-8, -8}},
        {kInt8, {2.0f, kNaN, -1.0f}, 2.0f / 128.0f, {127, 127, -64}},
        {kInt4, {2.0f, kNaN, -1.0f}, 0.25f, {7, -8, -4}},
        {kInt8, {kInf, 3.0f, -5.0f}, kInf, {127, 0, 0}},
        {kInt4, {-kInf, 3.0f, -5.0f}, kInf, {-8, 0, 0}},
    };
    use_device(80);
    for (const auto& c : cases)
    {
        Outcome<float> const o = run<float>(with_first_column(c.column), {1, 64, 64}, false, c.quant);
        EXPECT_EQ(o.failure, "");
        EXPECT_EQ(o.scales[0], c.scale);
        for (size_t r = 0; r < c.codes.size(); ++r)
        {
            // The same code is looked up in both outputs, so a failure in just the second check
            // points to the layout step instead of the arithmetic.
            EXPECT_EQ(code_at(o.unprocessed, r, 0, c.quant), c.codes[r]) << "row " << r;
            EXPECT_EQ(decode(o.processed, r, 0, 64, 64, c.quant, 80), c.codes[r]) << "row " << r;
        }
    }
}

TEST_F(Quantizer, PackedRowOfLargestMagnitudes)
{
    std::vector<float> w(64 * 64, 0.0f);
    float const row0[4] = {1.0f, -1.0f, 2.0f, -2.0f};
    for (size_t j = 0; j < 4; ++j)
    {
        w[j] = row0[j];
        w[64 + j] = row0[j] / 4; // smaller values below
    }
    use_device(80);
    Outcome<float> const o = run<float>(w, {1, 64, 64}, false, kInt4);
    EXPECT_EQ(o.failure, "");
    EXPECT_THAT(std::vector<float>(o.scales.begin(), o.scales.begin() + 4),
        ::testing::ElementsAre(0.125f, 0.125f, 0.25f, 0.25f));
    // 1 / 0.125 = 8 is clamped to 7 in the low nibble, and -1 / 0.125 = -8 fills the high nibble
    // as 8. The next byte matches because doubling the weights doubles the scale.
    EXPECT_EQ(static_cast<uint8_t>(o.unprocessed[0]), 0x87);
    EXPECT_EQ(static_cast<uint8_t>(o.unprocessed[1]), 0x87);
}

TEST_F(Quantizer, HalfScalesAreNearestHalvesWhileCodesUseTheFloatScale)
{
    // Maxima whose scale max / 128 is not a half value.
    std::vector<float> const maxima{1.2345678f, 3.3333333f, 1.0e-5f, 70000.0f * 128.0f};
    std::vector<float> w(64 * 64, 0.0f);
    for (size_t j = 0; j < maxima.size(); ++j)
    {
        w[j] = maxima[j];
        w[64 + j] = maxima[j] * 0.3f;
        // Dividing by max / 128 gives about -63.5. The expected code below repeats the same float
        // operations, so rounding in this product affects both sides alike.
        w[128 + j] = -maxima[j] * (63.5f / 128.0f); // a tie with the float scale
    }
    use_device(80);
    Outcome<__half> const o = run<__half>(w, {1, 64, 64}, false, kInt8);
    EXPECT_EQ(o.failure, "");
    for (size_t j = 0; j < maxima.size(); ++j)
    {
        float const s = maxima[j] / 128.0f;
        // Nearest half, searched over every finite half (and infinity beyond the range).
        float best = kInf;
        // Patterns below 0x7C00 are the non-negative finite halves, which suffices because scales
        // are not negative.
        for (uint32_t b = 0; b < 0x7C00; ++b)
        {
            float const v = half_from_bits(b);
            if (std::fabs(v - s) < std::fabs(best - s))
            {
                best = v;
            }
        }
        // 65520 lies midway between 65504, the largest finite half, and 65536; from there on,
        // rounding to nearest gives infinity. The last column, with scale 70000, takes this path.
        if (s >= 65520.0f)
        {
            best = kInf;
        }
        EXPECT_EQ(__half2float(o.scales[j]), best) << "column " << j;
        // Confirms that the chosen maximum really gives a scale a half cannot hold; otherwise the
        // column could not tell float from half division.
        EXPECT_NE(__half2float(o.scales[j]), s) << "column " << j;
        EXPECT_EQ(code_at(o.unprocessed, 0, j, kInt8), 127);
        EXPECT_EQ(code_at(o.unprocessed, 1, j, kInt8), static_cast<int>(std::round(maxima[j] * 0.3f / s)));
        EXPECT_EQ(code_at(o.unprocessed, 2, j, kInt8), static_cast<int>(std::round(-maxima[j] * (63.5f / 128.0f) / s)));
    }
}

// ---------------------------------------------------------------------------
// Refusals and failures
// ---------------------------------------------------------------------------

TEST_F(Quantizer, RefusalsBeforeAnythingIsWritten)
{
    use_device(80);
    std::vector<float> const w(64 * 66, 0.5f);
    std::vector<int8_t> processed(64 * 66, kSentinel);
    std::vector<int8_t> unprocessed(64 * 66, kSentinel);
    std::vector<float> scales(66, -1.0f);
    // Varies the processed, scale and weight pointers but always passes the same unprocessed
    // buffer, so the sentinel checks at the end cover all the calls together.
    auto text = [&](int8_t* p, float* s, const float* in, std::vector<size_t> shape, QuantType quant) {
        return failure_text(
            [&] { marrowcore::symmetric_quantize<float, float>(p, unprocessed.data(), s, in, shape, quant); });
    };
    // Two pointers are null here, which pins the order of the checks: the processed output is
    // reported before the scales.
    EXPECT_THAT(text(nullptr, nullptr, w.data(), {64, 64}, kInt8),
        preprocessor_report("Processed quantized tensor is NULL", 590));
    EXPECT_THAT(text(processed.data(), nullptr, w.data(), {64, 64}, kInt8),
        preprocessor_report("Scale output pointer is NULL", 591));
    EXPECT_THAT(text(processed.data(), scales.data(), nullptr, {64, 64}, kInt8),
        preprocessor_report("Input weight pointer is NULL", 592));
    EXPECT_THAT(text(processed.data(), scales.data(), w.data(), {64}, kInt8),
        preprocessor_report("Shape must be 2-D or 3-D", 594));
    EXPECT_THAT(text(processed.data(), scales.data(), w.data(), {1, 1, 64, 64}, kInt8),
        preprocessor_report("Shape must be 2-D or 3-D", 594));
    EXPECT_THAT(text(processed.data(), scales.data(), w.data(), {64, 64}, kBadType),
        preprocessor_report("Unsupported quantization type", 671));
    // Packed rows of an odd column count would be shorter than the preprocessing reads.
    EXPECT_THAT(text(processed.data(), scales.data(), w.data(), {64, 65}, kInt4),
        preprocessor_report(
            "The number of columns must be even for packed int4 quantization but the number of columns is 65", 672));
    EXPECT_THAT(text(processed.data(), scales.data(), w.data(), {2, 2, 33}, kInt4),
        preprocessor_report(
            "The number of columns must be even for packed int4 quantization but the number of columns is 33", 672));
    // One column packs into no bytes, so the operators pass null buffers: the column count still decides.
    EXPECT_THAT(text(nullptr, scales.data(), w.data(), {64, 1}, kInt4),
        preprocessor_report(
            "The number of columns must be even for packed int4 quantization but the number of columns is 1", 672));
    EXPECT_TRUE(std::all_of(processed.begin(), processed.end(), [](int8_t b) { return b == kSentinel; }));
    EXPECT_TRUE(std::all_of(unprocessed.begin(), unprocessed.end(), [](int8_t b) { return b == kSentinel; }));
    EXPECT_TRUE(std::all_of(scales.begin(), scales.end(), [](float v) { return v == -1.0f; }));
}

TEST_F(Quantizer, FailuresAfterQuantizationLeaveProcessedUntouched)
{
    std::string const rows16
        = "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of 16";
    struct Case
    {
        std::string what;
        std::function<void()> device;
        Shape shape;
        bool three_d;
        QuantType quant;
        ::testing::Matcher<std::string> failure;
    };
    std::vector<Case> const cases{
        {"3-D stack", [] {}, {2, 64, 64}, true, kInt8, preprocessor_report("Shape must be 2-D", 503)},
        {"3-D stack, int4", [] {}, {2, 64, 64}, true, kInt4, preprocessor_report("Shape must be 2-D", 503)},
        {"rows not a multiple of 16", [] {}, {1, 24, 64}, false, kInt8, preprocessor_report(rows16, 164)},
        {"9.0 device", [] { simcuda::set_devices({simcuda::architecture(90)}); }, {1, 64, 64}, false, kInt8,
            preprocessor_report("Unsupported Arch", 125)},
        {"no driver",
            [] {
                simcuda::set_absent_status(cudaErrorInsufficientDriver);
                simcuda::set_device_count(0);
            },
            {1, 64, 64}, false, kInt4,
            ::testing::AllOf(::testing::StartsWith("[MC][ERROR] CUDA runtime error: <unknown> "),
                ::testing::EndsWith("utils/cuda_utils.h:66 \n"))},
    };
    std::mt19937 rng(1);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Device settings are global to simcuda, so each case starts from a reset; the empty
        // device functions then run on whatever the reset leaves.
        simcuda::reset();
        c.device();
        std::vector<__half> const w = random_weights<__half>(c.shape, rng, false);
        Expected<__half> const ex = reference<__half>(w, c.shape, c.quant);
        for (bool with_unprocessed : {true, false})
        {
            Outcome<__half> const o = run<__half>(w, c.shape, c.three_d, c.quant, with_unprocessed);
            EXPECT_THAT(o.failure, c.failure);
            // These failures come after quantization, so the processed buffer is unchanged while
            // the scales, and the row-major codes if requested, are complete.
            EXPECT_TRUE(o.processed_untouched);
            expect_scales(o.scales, ex);
            if (with_unprocessed)
            {
                EXPECT_EQ(o.unprocessed, ex.unprocessed);
            }
        }
    }
}

TEST_F(Quantizer, LayoutFollowsTheCurrentDevice)
{
    std::mt19937 rng(4);
    Shape const s{1, 128, 64};
    for (int sm : {70, 72, 75, 80, 86, 89})
    {
        use_device(sm);
        for (QuantType quant : {kInt8, kInt4})
        {
            std::vector<float> const w = random_weights<float>(s, rng, false);
            Outcome<float> const o = run<float>(w, s, false, quant);
            EXPECT_EQ(o.failure, "") << "sm " << sm;
            // The reference codes do not depend on sm; only the decoding does. A layout chosen for
            // the wrong architecture would therefore show up as codes in the wrong places.
            EXPECT_EQ(decoded(o.processed, s, quant, sm), reference<float>(w, s, quant).codes) << "sm " << sm;
        }
    }
}

// A stack whose second matrix starts beyond 2^31 elements (it writes about
// 2.2 GB and reads 8.6 GB of zero pages).
TEST_F(Quantizer, StackBeyondTwoGigaElements)
{
    MARROW_LARGE_TEST();
    // 32768 * 65600 = 2149580800, just above 2^31 = 2147483648, so matrix 1 starts at an index
    // that a signed 32-bit integer cannot hold.
    size_t const E = 2, rows = 32768, cols = 65600;
    size_t const elements = E * rows * cols;
    ASSERT_GT(rows * cols, size_t{1} << 31);
    large_memory::Sparse const w_memory(elements * sizeof(__half)), unprocessed_memory(elements / 2);
    auto* w = w_memory.as<__half>();
    auto* unprocessed = unprocessed_memory.get();
    ASSERT_TRUE(w != nullptr && unprocessed != nullptr);
    std::vector<__half> scales(E * cols);
    // 64 bytes are enough only because the 3-D shape is refused before the processed output is
    // written.
    std::vector<int8_t> processed(64, kSentinel);
    // Matrix 1, last row: column cols - 1 has maximum 4 and holds 1 at row 0; column cols - 2 holds -2.
    size_t const base = rows * cols;
    w[base + (rows - 1) * cols + cols - 1] = __float2half_rn(4.0f);
    w[base + cols - 1] = __float2half_rn(1.0f);
    w[base + (rows - 1) * cols + cols - 2] = __float2half_rn(-2.0f);
    use_device(80);
    EXPECT_THAT(failure_text([&] {
        marrowcore::symmetric_quantize<__half, __half>(
            processed.data(), unprocessed, scales.data(), w, {E, rows, cols}, kInt4);
    }),
        preprocessor_report("Shape must be 2-D", 503));
    // The second group of cols entries belongs to matrix 1: 4 / 8 = 0.5 here and 2 / 8 = 0.25 for
    // the column before it.
    EXPECT_EQ(__half2float(scales[cols + cols - 1]), 0.5f);
    EXPECT_EQ(__half2float(scales[cols + cols - 2]), 0.25f);
    size_t const row_bytes = cols / 2;
    auto byte = [&](size_t e, size_t r, size_t j) { return static_cast<uint8_t>(unprocessed[(e * rows + r) * row_bytes + j]); };
    EXPECT_EQ(byte(1, rows - 1, row_bytes - 1), 0x78); // -8 (column cols - 2), 7 (column cols - 1)
    EXPECT_EQ(byte(1, 0, row_bytes - 1), 0x20);        // 0 / 0.25 = 0 (low nibble), 1 / 0.5 = 2 (high nibble)
    EXPECT_EQ(byte(1, rows - 1, 0), 0x88);             // columns of zeros quantize to -8
    EXPECT_TRUE(std::all_of(processed.begin(), processed.end(), [](int8_t b) { return b == kSentinel; }));
}

} // namespace
