// The preprocessed weight layout: the pipeline against an independent reader
// of the layout, the documented byte positions, and each step on its own.

#include "tests/preprocessing/layout_reference.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace layout_reference;
using marrowcore::LayoutDetails;

// Tests the weight layout first as a whole and then step by step. Whole-pipeline tests build a
// random or single-marker matrix, pack it with pack_row_major, run it through the library and read
// each element back at the index that layout_reference computes, so the expected place does not
// come from the library. The later tests call the row permutation, transpose, column interleave
// and bias with relayout directly, against small numbered inputs or plain reference loops. Outputs
// mostly go into a Guarded buffer, which shows both writes past the end and writes made by a call
// that should have refused. Refusals are matched by their full report text, which also fixes the
// order of the checks.
constexpr auto kInt8 = QuantType::Int8;
constexpr auto kInt4 = QuantType::PackedInt4;
// A value the library has no layout for: get_bits_in_quant_type answers -1 and the other entry
// points called with it throw.
auto const kBadType = static_cast<QuantType>(2);

const char* name(QuantType q)
{
    // Anything but kInt8 prints as int4, kBadType included, so use this only for the two valid
    // types.
    return q == kInt8 ? "int8" : "int4";
}

// Output buffer with a guard area behind it, to catch writes past the end.
struct Guarded
{
    static constexpr size_t kGuard = 256;
    // The marker cannot reveal a stray write that happens to store 0xA5 itself.
    static constexpr int8_t kFill = static_cast<int8_t>(0xA5);

    explicit Guarded(size_t n)
        : size(n)
        , bytes(n + kGuard, kFill)
    {
    }

    int8_t* data()
    {
        return bytes.data();
    }

    std::vector<int8_t> contents() const
    {
        // Leaves the guard out, so the result can be compared directly with a vector of the
        // expected size.
        return std::vector<int8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    }

    bool untouched() const
    {
        // Covers the output and the guard together, so it also says something for a buffer of size
        // 0, where only the guard exists.
        return std::all_of(bytes.begin(), bytes.end(), [](int8_t b) { return b == kFill; });
    }

    bool guard_intact() const
    {
        return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(),
            [](int8_t b) { return b == kFill; });
    }

    size_t size;
    std::vector<int8_t> bytes;
};

std::vector<int8_t> preprocess(const std::vector<int8_t>& input, size_t K, size_t N, QuantType quant, int sm)
{
    // The output gets exactly the bytes that the shape needs; the guard behind it catches one byte
    // too many. The check is an EXPECT because a fatal gtest assertion cannot be used in a
    // function that returns a value.
    Guarded out(byte_count(K, N, quant));
    marrowcore::preprocess_weights_for_mixed_gemm(out.data(), input.data(), {K, N}, quant, sm);
    EXPECT_TRUE(out.guard_intact()) << "written past the output";
    return out.contents();
}

// ---------------------------------------------------------------------------
// Round trip through the pipeline and the independent reader
// ---------------------------------------------------------------------------

TEST(PreprocessLayout, RandomMatricesDecodeExactly)
{
    struct Case
    {
        size_t K, N;
        QuantType quant;
        std::vector<int> sms;
    };
    // The two lists fall on either side of SM 75, where getLayoutDetailsForTransform changes from
    // row-major to column-major with permuted rows and interleaved columns.
    std::vector<int> const turing_to_ada{75, 80, 86, 89};
    std::vector<int> const volta{70, 72, 74};
    // From SM 75 on both extents must be multiples of 64. Below that the data only has to fill
    // whole 32-bit words, which is why 3 x 4 Int8 (12 bytes) and 5 x 8 PackedInt4 (20 bytes)
    // appear only with the volta list.
    std::vector<Case> const cases{
        {64, 64, kInt8, turing_to_ada},
        {128, 64, kInt8, turing_to_ada},
        {192, 128, kInt8, turing_to_ada},
        {128, 256, kInt8, turing_to_ada},
        {320, 192, kInt8, turing_to_ada}, // taller than one band of transpose tiles
        {576, 640, kInt8, turing_to_ada}, // more than one block of rows and of columns
        {64, 64, kInt4, turing_to_ada},
        {128, 64, kInt4, turing_to_ada},
        {192, 128, kInt4, turing_to_ada},
        {128, 256, kInt4, turing_to_ada},
        {384, 320, kInt4, turing_to_ada},
        {576, 1088, kInt4, turing_to_ada},
        {64, 64, kInt8, volta},
        {192, 128, kInt8, volta},
        {3, 4, kInt8, volta},
        {5, 12, kInt8, volta},
        {64, 64, kInt4, volta},
        {128, 256, kInt4, volta},
        {1, 8, kInt4, volta},
        {5, 8, kInt4, volta},
    };
    std::mt19937 rng(20240601);
    for (const auto& c : cases)
    {
        for (int sm : c.sms)
        {
            SCOPED_TRACE(std::string(name(c.quant)) + " " + std::to_string(c.K) + "x" + std::to_string(c.N) + " sm "
                + std::to_string(sm));
            std::vector<int> const q = random_values(c.K * c.N, c.quant, rng);
            std::vector<int8_t> const input = pack_row_major(q, c.quant);
            std::vector<int8_t> const out = preprocess(input, c.K, c.N, c.quant, sm);
            size_t mismatches = 0;
            for (size_t k = 0; k < c.K; ++k)
            {
                for (size_t n = 0; n < c.N; ++n)
                {
                    // Mismatches are counted and tested once per matrix; an expectation per
                    // element could print 576 * 1088 = 626688 failures for one wrong layout.
                    mismatches += decode(out, k, n, c.K, c.N, c.quant, sm) != q[k * c.N + n];
                }
            }
            EXPECT_EQ(mismatches, 0u);
        }
    }
}

// Shapes at and one off the multiples that the steps test, for every type and
// architecture class: either the pipeline refuses with its output untouched, or
// every element reads back exactly and nothing lies past the output.
TEST(PreprocessLayout, BoundaryShapesRoundTripOrRefuse)
{
    // The values lie on, just below and just above 16, 32, 64 and 128, so a check that tests too
    // small a multiple lets a bad shape through and is noticed.
    std::vector<size_t> const extents{1, 4, 8, 15, 16, 17, 31, 32, 33, 48, 63, 64, 65, 96, 127, 128, 129, 192, 576};
    std::mt19937 rng(31337);
    std::uniform_int_distribution<size_t> pick(0, extents.size() - 1);
    size_t accepted = 0;
    size_t refused = 0;
    for (int trial = 0; trial < 400; ++trial)
    {
        size_t const K = extents[pick(rng)];
        size_t const N = extents[pick(rng)];
        // Type and architecture cycle with period four: Int8 on 80, PackedInt4 on 80, Int8 on 70,
        // PackedInt4 on 70.
        QuantType const quant = trial % 2 ? kInt4 : kInt8;
        int const sm = trial % 4 < 2 ? 80 : 70;
        if (quant == kInt4 && N % 2 != 0)
        {
            continue; // packed rows are whole bytes
        }
        SCOPED_TRACE(std::string(name(quant)) + " " + std::to_string(K) + "x" + std::to_string(N) + " sm "
            + std::to_string(sm));
        std::vector<int> const q = random_values(K * N, quant, rng);
        std::vector<int8_t> const input = pack_row_major(q, quant);
        Guarded out(byte_count(K, N, quant));
        bool ok = true;
        try
        {
            // Only std::runtime_error counts as a refusal; an exception of another type leaves the
            // test body and fails the test.
            marrowcore::preprocess_weights_for_mixed_gemm(out.data(), input.data(), {K, N}, quant, sm);
        }
        catch (const std::runtime_error&)
        {
            ok = false;
        }
        // On SM 80 the strictest steps need 64 rows and 64 columns, which covers the smaller
        // multiples of the earlier steps. On SM 70 only whole 4-byte words are needed: 17 x 4 Int8
        // is 68 bytes and passes, while 1 x 4 PackedInt4 is 2 bytes and is refused.
        bool const expected_ok = sm == 80 ? K % 64 == 0 && N % 64 == 0
                                          : (quant == kInt8 ? K * N % 4 == 0 : K * N / 2 % 4 == 0);
        EXPECT_EQ(ok, expected_ok);
        if (!ok)
        {
            // A refusal has to come before the first write, not after some steps have already
            // filled part of the output.
            EXPECT_TRUE(out.untouched());
            ++refused;
            continue;
        }
        ++accepted;
        EXPECT_TRUE(out.guard_intact());
        std::vector<int8_t> const bytes = out.contents();
        size_t mismatches = 0;
        for (size_t k = 0; k < K; ++k)
        {
            for (size_t n = 0; n < N; ++n)
            {
                mismatches += decode(bytes, k, n, K, N, quant, sm) != q[k * N + n];
            }
        }
        EXPECT_EQ(mismatches, 0u);
    }
    // Without these counts the loop could pass while exercising only one outcome. The limits are
    // loose because uniform_int_distribution may draw different values in different standard
    // libraries.
    EXPECT_GT(accepted, 20u);
    EXPECT_GT(refused, 20u);
}

TEST(PreprocessLayout, ArchitecturesOfOneClassGiveIdenticalBytes)
{
    std::mt19937 rng(7);
    for (QuantType quant : {kInt8, kInt4})
    {
        std::vector<int8_t> const input = pack_row_major(random_values(128 * 192, quant, rng), quant);
        std::vector<int8_t> const ref = preprocess(input, 128, 192, quant, 75);
        // 79 and 89 are included as the upper ends of the 7.x and 8.x ranges; below, 70 and 74 are
        // the two ends of the other class.
        for (int sm : {79, 80, 86, 89})
        {
            EXPECT_EQ(preprocess(input, 128, 192, quant, sm), ref) << name(quant) << " sm " << sm;
        }
        std::vector<int8_t> const volta = preprocess(input, 128, 192, quant, 70);
        EXPECT_EQ(preprocess(input, 128, 192, quant, 74), volta) << name(quant);
    }
}

TEST(PreprocessLayout, OutputMayBeTheInputBuffer)
{
    std::mt19937 rng(11);
    for (QuantType quant : {kInt8, kInt4})
    {
        for (int sm : {72, 80})
        {
            std::vector<int8_t> const input = pack_row_major(random_values(128 * 128, quant, rng), quant);
            std::vector<int8_t> const expected = preprocess(input, 128, 128, quant, sm);
            // The expected bytes come from separate buffers. With one shared buffer, a step that
            // overwrote elements it still had to read would give a different result.
            std::vector<int8_t> in_place = input;
            marrowcore::preprocess_weights_for_mixed_gemm(in_place.data(), in_place.data(), {128, 128}, quant, sm);
            EXPECT_EQ(in_place, expected) << name(quant) << " sm " << sm;
        }
    }
}

TEST(PreprocessLayout, PreprocessWeightsTakesRowsColsAndFlag)
{
    std::mt19937 rng(5);
    for (bool is_int4 : {false, true})
    {
        QuantType const quant = is_int4 ? kInt4 : kInt8;
        // 64 x 128 is valid either way round but not square, so exchanged row and column arguments
        // would produce other bytes instead of passing unnoticed.
        std::vector<int8_t> const input = pack_row_major(random_values(64 * 128, quant, rng), quant);
        Guarded out(byte_count(64, 128, quant));
        marrowcore::preprocess_weights(out.data(), input.data(), 64, 128, is_int4, 86);
        EXPECT_EQ(out.contents(), preprocess(input, 64, 128, quant, 86));
        EXPECT_TRUE(out.guard_intact());
    }
}

// ---------------------------------------------------------------------------
// Documented byte positions
// ---------------------------------------------------------------------------

// Preprocesses a matrix that is zero except for q(k, n) = marker and returns
// the elements that hold the marker.
std::vector<size_t> positions_of(size_t k, size_t n, size_t K, size_t N, QuantType quant, int sm)
{
    // Any nonzero value that fits the type will do. Stored with the bias, the markers read 77 +
    // 128 = 205 and 5 + 8 = 13.
    int const marker = quant == kInt8 ? 77 : 5;
    std::vector<int> q(K * N, 0);
    q[k * N + n] = marker;
    std::vector<int8_t> const out = preprocess(pack_row_major(q, quant), K, N, quant, sm);
    unsigned const zero = quant == kInt8 ? 128 : 8;
    std::vector<size_t> found;
    // A byte holds two PackedInt4 elements, so positions count nibbles for that type and bytes for
    // Int8.
    size_t const elements = quant == kInt8 ? out.size() : 2 * out.size();
    for (size_t i = 0; i < elements; ++i)
    {
        unsigned const u = stored_at(out, i, quant);
        if (u != zero)
        {
            EXPECT_EQ(u, zero + marker) << "element " << i;
            // Every hit is kept: a lost element gives an empty list and a duplicated one gives two
            // entries, and both fail the caller's ElementsAre with its single position.
            found.push_back(i);
        }
    }
    return found;
}

TEST(PreprocessLayout, DocumentedPositions)
{
    struct Position
    {
        QuantType quant;
        int sm;
        size_t K, N, k, n;
        size_t element; // byte (Int8) or nibble (PackedInt4)
    };
    std::vector<Position> positions;
    // Int8, 64 x 64, SM 80: bytes 0-23, 56-71, 128-135 and 192-199.
    std::vector<std::pair<size_t, size_t>> const int8_bytes{{0, 0}, {8, 0}, {1, 0}, {9, 0}, {2, 0}, {10, 0}, {3, 0},
        {11, 0}, {4, 0}, {12, 0}, {5, 0}, {13, 0}, {6, 0}, {14, 0}, {7, 0}, {15, 0}, {16, 0}, {24, 0}, {17, 0},
        {25, 0}, {18, 0}, {26, 0}, {19, 0}, {27, 0}};
    for (size_t b = 0; b < int8_bytes.size(); ++b)
    {
        // Entry b names the element stored at byte b. The row permutation makes column 0 start
        // with rows 0, 1, 8, 9; the relayout then swaps the middle two of each word, giving 0, 8,
        // 1, 9.
        positions.push_back({kInt8, 80, 64, 64, int8_bytes[b].first, int8_bytes[b].second, b});
    }
    // Bytes 56 to 63 are the second half of the row group that starts at 48. The permutation puts
    // rows 52, 53, 60, 61 first there, and the swap inside the word turns them into 52, 60, 53,
    // 61.
    std::vector<std::pair<size_t, size_t>> const int8_row56{
        {52, 0}, {60, 0}, {53, 0}, {61, 0}, {54, 0}, {62, 0}, {55, 0}, {63, 0}};
    std::vector<std::pair<size_t, size_t>> const row_start{{0, 0}, {8, 0}, {1, 0}, {9, 0}, {2, 0}, {10, 0}, {3, 0},
        {11, 0}};
    // With 64 rows a column is a single tile, so columns 1, 2 and 3 simply start at bytes 64, 128
    // and 192.
    for (size_t b = 0; b < 8; ++b)
    {
        positions.push_back({kInt8, 80, 64, 64, int8_row56[b].first, 0, 56 + b});
        positions.push_back({kInt8, 80, 64, 64, row_start[b].first, 1, 64 + b});
        positions.push_back({kInt8, 80, 64, 64, row_start[b].first, 2, 128 + b});
        positions.push_back({kInt8, 80, 64, 64, row_start[b].first, 3, 192 + b});
    }
    // Int8, 128 x 64, SM 80: tiles of 64 rows alternate between the two columns of a pair.
    positions.push_back({kInt8, 80, 128, 64, 0, 0, 0});
    positions.push_back({kInt8, 80, 128, 64, 0, 1, 64});
    // Row 64 opens the second tile of column 0, which waits until both columns of the pair have
    // placed their first tile: 2 * 64 = 128. Column 2 starts the next pair, after 2 * 128 = 256
    // bytes.
    positions.push_back({kInt8, 80, 128, 64, 64, 0, 128});
    positions.push_back({kInt8, 80, 128, 64, 72, 0, 129});
    positions.push_back({kInt8, 80, 128, 64, 64, 1, 192});
    positions.push_back({kInt8, 80, 128, 64, 0, 2, 256});
    // PackedInt4, 64 x 64, SM 80 (nibble 2b is the low nibble of byte b).
    std::vector<std::tuple<size_t, size_t, size_t, size_t>> const int4_bytes{{0, 0, 8, 0}, {1, 16, 24, 0},
        {2, 1, 9, 0}, {3, 17, 25, 0}, {15, 23, 31, 0}, {16, 32, 40, 0}, {31, 55, 63, 0}, {32, 0, 8, 1}, {64, 0, 8, 2},
        {96, 0, 8, 3}, {128, 0, 8, 4}};
    // Each tuple is byte, row in the low nibble, row in the high nibble, column. Permuted rows 0,
    // 1, 8, 9, 16, 17, 24, 25 fill the first word, and taking its even places before its odd ones
    // pairs 0 with 8 in byte 0 and 1 with 9 in byte 2.
    for (const auto& [byte, k_low, k_high, n] : int4_bytes)
    {
        positions.push_back({kInt4, 80, 64, 64, k_low, n, 2 * byte});
        positions.push_back({kInt4, 80, 64, 64, k_high, n, 2 * byte + 1});
    }
    // SM 70, 2 x 8: only the order inside each 32-bit word changes.
    std::vector<size_t> const volta_int8{0, 2, 1, 3, 4, 6, 5, 7};
    // Entry i is the column stored at place i, not the place where column i goes. Eight Int8
    // elements make two words, so the swap repeats from 4 on; eight PackedInt4 elements make one.
    std::vector<size_t> const volta_int4{0, 2, 4, 6, 1, 3, 5, 7};
    for (size_t i = 0; i < 8; ++i)
    {
        positions.push_back({kInt8, 70, 2, 8, 0, volta_int8[i], i});
        positions.push_back({kInt4, 70, 2, 8, 0, volta_int4[i], i});
    }

    for (const auto& p : positions)
    {
        // Each position runs the pipeline on a fresh matrix, so an element that lands in the wrong
        // place cannot be hidden by another marker.
        EXPECT_THAT(positions_of(p.k, p.n, p.K, p.N, p.quant, p.sm), ::testing::ElementsAre(p.element))
            << name(p.quant) << " sm " << p.sm << " " << p.K << "x" << p.N << " element (" << p.k << ", " << p.n
            << ")";
    }
}

TEST(PreprocessLayout, ExtremeValuesAndVoltaWordOrder)
{
    // The extremes of both types: -128 -> 0x00, 127 -> 0xFF; -8 -> nibble 0, 7 -> nibble 15.
    std::vector<int8_t> const int8_in{-128, 127, 0, -1};
    // One row of four is the smallest Int8 matrix that SM 70 accepts, exactly one word.
    std::vector<int8_t> const int8_out = preprocess(int8_in, 1, 4, kInt8, 70);
    // Row [a, b, c, d] is stored as [a, c, b, d] + 128.
    EXPECT_EQ(int8_out, (std::vector<int8_t>{0x00, static_cast<int8_t>(0x80), -1, 0x7F}));

    std::vector<int8_t> const int4_in = pack_row_major({-8, 7, 0, 0, 0, 0, 0, 0}, kInt4);
    std::vector<int8_t> const int4_out = preprocess(int4_in, 1, 8, kInt4, 70);
    EXPECT_EQ(stored_at(int4_out, 0, kInt4), 0u);
    // The 7 is element 1 of its word, and the odd elements follow the four even ones, so it is
    // found at nibble 4.
    EXPECT_EQ(stored_at(int4_out, 4, kInt4), 15u);
}

// ---------------------------------------------------------------------------
// Layout details
// ---------------------------------------------------------------------------

TEST(LayoutDetails, ByArchitectureAndType)
{
    EXPECT_EQ(marrowcore::get_bits_in_quant_type(kInt8), 8);
    EXPECT_EQ(marrowcore::get_bits_in_quant_type(kInt4), 4);
    EXPECT_EQ(marrowcore::get_bits_in_quant_type(kBadType), -1);

    // Walks every version from 70 to 89, including numbers that match no device, because the
    // details depend on ranges and not on a list of known versions.
    for (int sm = 70; sm < 90; ++sm)
    {
        for (QuantType quant : {kInt8, kInt4})
        {
            LayoutDetails const d = marrowcore::getLayoutDetailsForTransform(quant, sm);
            SCOPED_TRACE("sm " + std::to_string(sm) + " " + name(quant));
            if (sm < 75)
            {
                EXPECT_EQ(d.weight_layout, LayoutDetails::WeightLayout::RowMajor);
                EXPECT_EQ(d.tile_rows, 1);
                EXPECT_EQ(d.interleave_factor, 1);
                EXPECT_FALSE(d.permute_b_rows);
            }
            else
            {
                EXPECT_EQ(d.weight_layout, LayoutDetails::WeightLayout::ColumnMajor);
                EXPECT_EQ(d.tile_rows, 64);
                // Both factors give groups of equal size: 64 rows of two Int8 columns and 64 rows
                // of four PackedInt4 columns are 128 bytes each.
                EXPECT_EQ(d.interleave_factor, quant == kInt8 ? 2 : 4);
                EXPECT_TRUE(d.permute_b_rows);
            }
        }
    }
    // Pins the numeric values, so that reordering or inserting enumerators does not go unnoticed
    // by code that uses the numbers.
    EXPECT_EQ(static_cast<int>(LayoutDetails::WeightLayout::RowMajor), 1);
    EXPECT_EQ(static_cast<int>(LayoutDetails::WeightLayout::ColumnMajor), 2);
}

TEST(LayoutDetails, Refusals)
{
    // The architecture decides before the type.
    for (int sm : {0, 61, 69, 90, 100})
    {
        for (QuantType quant : {kInt8, kInt4, kBadType})
        {
            // kBadType must give the same report as the valid types here, which shows that the
            // architecture is judged first. 69 and 90 are the nearest versions outside the
            // supported range.
            EXPECT_THAT(failure_text([&] { marrowcore::getLayoutDetailsForTransform(quant, sm); }),
                preprocessor_report("Unsupported Arch", 125))
                << "sm " << sm;
        }
    }
    for (int sm : {70, 72, 75, 89})
    {
        // With a supported architecture the type is reached and refused, on both sides of SM 75.
        EXPECT_THAT(failure_text([&] { marrowcore::getLayoutDetailsForTransform(kBadType, sm); }),
            preprocessor_report("Unsupported quantization type", 108))
            << "sm " << sm;
    }
}

// ---------------------------------------------------------------------------
// Refusals of the pipeline, in order
// ---------------------------------------------------------------------------

TEST(PreprocessPipeline, RefusalsInOrderLeaveOutputAndInputUntouched)
{
    std::string const rows_text
        = "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of ";
    std::string const cols_text = "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a "
                                  "multiple of 8.";
    // The arguments are extents in bytes, not elements: a 96 x 64 PackedInt4 matrix is reported as
    // 48 and 32.
    auto bytes_text = [](int rows_bytes, int col_bytes) {
        return "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = "
            + std::to_string(rows_bytes) + " and num_col_bytes = " + std::to_string(col_bytes) + ".";
    };
    auto interleave_cols_text = [](int n) {
        return "The number of columns must be a multiple of 64 but the number of columns is " + std::to_string(n);
    };
    struct Case
    {
        QuantType quant;
        int sm;
        std::vector<size_t> shape;
        std::string detail;
        // The number that must close the report after the file name; preprocessor_report matches
        // it exactly, so a detail text shared by several checks still identifies one of them.
        int line;
    };
    // Many shapes break several rules at once, and the expected text tells which check runs first:
    // {64, 64, 1} on SM 90 reports the architecture, and {48, 12} passes the row check at 16 and
    // stops at the columns. {0, 12} shows that having no rows does not excuse a bad column count.
    std::vector<Case> const cases{
        {kInt8, 90, {64, 64, 1}, "Unsupported Arch", 125},
        {kBadType, 80, {64, 64, 1}, "Unsupported quantization type", 108},
        {kInt8, 80, {64, 64, 1}, "Shape must be 2-D", 503},
        {kInt4, 72, {64}, "Shape must be 2-D", 503},
        {kInt8, 80, {24, 64}, rows_text + "16", 164},
        {kInt8, 80, {48, 12}, cols_text, 169},
        {kInt8, 80, {48, 64}, bytes_text(48, 64), 230},
        {kInt8, 80, {64, 40}, bytes_text(64, 40), 230},
        {kInt8, 80, {64, 96}, interleave_cols_text(96), 455},
        {kInt8, 80, {96, 64}, "The number of rows must be a multiple of 64 but the number of rows is 96.", 450},
        {kInt8, 75, {32, 64}, "The number of rows must be a multiple of 64 but the number of rows is 32.", 450},
        {kInt4, 80, {48, 64}, rows_text + "32", 164},
        {kInt4, 86, {64, 12}, cols_text, 169},
        {kInt4, 80, {96, 64}, bytes_text(48, 32), 230},
        {kInt4, 80, {64, 72}, bytes_text(32, 36), 230},
        {kInt8, 80, {0, 12}, cols_text, 169},
        {kInt8, 72, {1, 6}, "Dimensions of int8 tensor must be a multiple of 4 for register relayout", 353},
        {kInt4, 70, {1, 12}, "Dimensions of int4 tensor must be a multiple of 8 for register relayout", 399},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases)
    {
        size_t elements = 1;
        for (size_t d : c.shape)
        {
            elements *= d;
        }
        // kBadType has no storage format of its own, so its input is built as plain bytes.
        QuantType const storage = c.quant == kInt4 ? kInt4 : kInt8;
        // The extra element keeps the buffers from being empty for {0, 12}, so there is still a
        // byte to watch for changes.
        std::vector<int8_t> const input = pack_row_major(random_values(elements + 1, storage, rng), storage);
        std::vector<int8_t> in_copy = input;
        Guarded out(input.size());
        EXPECT_THAT(failure_text([&] {
            marrowcore::preprocess_weights_for_mixed_gemm(out.data(), in_copy.data(), c.shape, c.quant, c.sm);
        }),
            preprocessor_report(c.detail, c.line))
            << "shape " << ::testing::PrintToString(c.shape) << " sm " << c.sm;
        // This holds for the two relayout refusals as well, although the in-place relayout called
        // on its own adds the bias before it throws. The pipeline therefore has to find the bad
        // size before it writes anything.
        EXPECT_TRUE(out.untouched());
        EXPECT_EQ(in_copy, input);
    }
}

TEST(PreprocessPipeline, EmptyMatricesWriteNothing)
{
    for (QuantType quant : {kInt8, kInt4})
    {
        for (int sm : {70, 80})
        {
            // A size of 0 leaves only the guard area, so any write at all shows up.
            Guarded out(0);
            std::vector<int8_t> input(16, 1);
            marrowcore::preprocess_weights_for_mixed_gemm(out.data(), input.data(), {0, 64}, quant, sm);
            // Null buffers are accepted when either extent is 0, as long as the other one passes
            // the shape checks; 64 satisfies all of them.
            marrowcore::preprocess_weights_for_mixed_gemm(nullptr, nullptr, {0, 64}, quant, sm);
            marrowcore::preprocess_weights_for_mixed_gemm(nullptr, nullptr, {64, 0}, quant, sm);
            EXPECT_TRUE(out.untouched());
        }
    }
}

// ---------------------------------------------------------------------------
// Row permutation
// ---------------------------------------------------------------------------

// A K x N matrix whose row r is filled with the byte value r.
std::vector<int8_t> rows_numbered(size_t K, size_t row_bytes)
{
    // The row number is stored in an int8_t, so rows stay distinguishable and nonnegative only up
    // to K = 128.
    std::vector<int8_t> m(K * row_bytes);
    for (size_t r = 0; r < K; ++r)
    {
        std::fill_n(m.begin() + static_cast<std::ptrdiff_t>(r * row_bytes), row_bytes, static_cast<int8_t>(r));
    }
    return m;
}

std::vector<int> row_order(const std::vector<int8_t>& m, size_t K, size_t row_bytes)
{
    std::vector<int> order(K);
    for (size_t r = 0; r < K; ++r)
    {
        // Entry r tells which input row ended up in output row r. The inner loop makes sure that
        // the row moved as a whole and was not put together from several rows.
        order[r] = m[r * row_bytes];
        for (size_t b = 0; b < row_bytes; ++b)
        {
            EXPECT_EQ(m[r * row_bytes + b], m[r * row_bytes]) << "row " << r << " is not a whole row";
        }
    }
    return order;
}

TEST(PermuteRows, GroupsOf16And32Rows)
{
    {
        std::vector<int8_t> const in = rows_numbered(32, 8);
        Guarded out(in.size());
        marrowcore::permute_B_rows_for_mixed_gemm(out.data(), in.data(), {32, 8}, kInt8, 80);
        // Within each 16 rows, two rows of the first half alternate with two rows of the second
        // half, so output row 2 is input row 8 and row 4 is input row 2. The second group repeats
        // this with 16 added.
        EXPECT_THAT(row_order(out.contents(), 32, 8),
            ::testing::ElementsAreArray({0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15, 16, 17, 24, 25, 18, 19,
                26, 27, 20, 21, 28, 29, 22, 23, 30, 31}));
        EXPECT_TRUE(out.guard_intact());
    }
    {
        std::vector<int8_t> const in = rows_numbered(64, 8); // PackedInt4, N = 16: 8 bytes per row
        Guarded out(in.size());
        marrowcore::permute_B_rows_for_mixed_gemm(out.data(), in.data(), {64, 16}, kInt4, 75);
        std::vector<int> const order = row_order(out.contents(), 64, 8);
        // The PackedInt4 group has 32 rows and takes pairs at steps of 8: 0, 8, 16, 24, then 2,
        // 10, 18, 26, and so on.
        std::vector<int> const group{0, 1, 8, 9, 16, 17, 24, 25, 2, 3, 10, 11, 18, 19, 26, 27, 4, 5, 12, 13, 20, 21,
            28, 29, 6, 7, 14, 15, 22, 23, 30, 31};
        for (size_t i = 0; i < 64; ++i)
        {
            // For i = 40 this expects group[8] + 32 = 34: rows never leave their group of 32.
            EXPECT_EQ(order[i], group[i % 32] + static_cast<int>(i / 32) * 32) << "row " << i;
        }
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(PermuteRows, Refusals)
{
    std::string const rows_text
        = "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of ";
    std::vector<int8_t> const in(64 * 64, 1);
    Guarded out(in.size());
    auto text = [&](std::vector<size_t> shape, QuantType quant, int64_t sm) {
        return failure_text([&] { marrowcore::permute_B_rows_for_mixed_gemm(out.data(), in.data(), shape, quant, sm); });
    };
    // 24 rows and 12 columns are both invalid too, so this report proves that the architecture
    // check runs before the shape checks.
    EXPECT_THAT(text({24, 12}, kInt8, 70),
        preprocessor_report("Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.", 160));
    EXPECT_THAT(text({24, 8}, kInt8, 80), preprocessor_report(rows_text + "16", 164));
    // 48 is a multiple of 16 but not of 32, so it separates the PackedInt4 rule from the Int8 one.
    EXPECT_THAT(text({48, 8}, kInt4, 80), preprocessor_report(rows_text + "32", 164));
    for (QuantType quant : {kInt8, kInt4})
    {
        EXPECT_THAT(text({32, 12}, quant, 80),
            preprocessor_report(
                "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of 8.",
                169));
    }
    // No rows is a valid shape here and returns without writing. The check after it covers this
    // call and all the refusals above, which share one output.
    marrowcore::permute_B_rows_for_mixed_gemm(out.data(), in.data(), {0, 8}, kInt8, 80);
    EXPECT_TRUE(out.untouched());
}

// ---------------------------------------------------------------------------
// Transpose
// ---------------------------------------------------------------------------

TEST(SubbyteTranspose, MatchesElementwiseTranspose)
{
    struct Case
    {
        QuantType quant;
        size_t K, N;
    };
    // Whole and half tiles, and more rows than one band of tiles.
    std::vector<Case> const cases{{kInt8, 32, 32}, {kInt8, 96, 64}, {kInt8, 64, 96}, {kInt8, 288, 160},
        {kInt8, 544, 96}, {kInt4, 64, 64}, {kInt4, 192, 320}, {kInt4, 320, 192}, {kInt4, 576, 128}};
    std::mt19937 rng(17);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(name(c.quant)) + " " + std::to_string(c.K) + "x" + std::to_string(c.N));
        std::vector<int> const q = random_values(c.K * c.N, c.quant, rng);
        std::vector<int> qt(q.size());
        for (size_t k = 0; k < c.K; ++k)
        {
            for (size_t n = 0; n < c.N; ++n)
            {
                // The result is an N x K matrix in row-major order, so element (k, n) moves to row
                // n, column k.
                qt[n * c.K + k] = q[k * c.N + n];
            }
        }
        std::vector<int8_t> const in = pack_row_major(q, c.quant);
        Guarded out(in.size());
        marrowcore::subbyte_transpose(out.data(), in.data(), {c.K, c.N}, c.quant);
        // The expected values are transposed as plain integers and packed afterwards, so for
        // PackedInt4 this also checks that nibbles which shared an input byte are separated and
        // paired anew.
        EXPECT_EQ(out.contents(), pack_row_major(qt, c.quant));
        EXPECT_TRUE(out.guard_intact());
    }
}

TEST(SubbyteTranspose, DocumentedExamples)
{
    // Int8 32 x 32 with byte k*32 + n holding (k*32 + n) mod 256.
    std::vector<int8_t> in(32 * 32);
    // The int8_t counter wraps from 127 to -128, which read as unsigned is the running index
    // modulo 256.
    std::iota(in.begin(), in.end(), int8_t{0});
    Guarded out(in.size());
    marrowcore::subbyte_transpose_impl<kInt8>(out.data(), in.data(), {32, 32});
    for (size_t k = 0; k < 32; ++k)
    {
        for (size_t n = 0; n < 32; ++n)
        {
            // For example, input byte 8 * 32 + 1 = 257 holds 1 and must appear at output byte 1 *
            // 32 + 8 = 40.
            EXPECT_EQ(static_cast<uint8_t>(out.bytes[n * 32 + k]), (k * 32 + n) % 256);
        }
    }

    // PackedInt4 64 x 64: byte 0 = (0,0) low, (0,1) high -> output byte 0 = (0,0), (1,0); byte 32 = (0,1), (1,1).
    std::vector<int> q(64 * 64, 0);
    q[0 * 64 + 0] = 1;
    q[0 * 64 + 1] = 2;
    q[1 * 64 + 0] = 3;
    q[1 * 64 + 1] = 4;
    std::vector<int8_t> const in4 = pack_row_major(q, kInt4);
    Guarded out4(in4.size());
    marrowcore::subbyte_transpose_impl<kInt4>(out4.data(), in4.data(), {64, 64});
    // The low nibble is (0, 0) = 1 and the high nibble (1, 0) = 3. An output row is 64 elements or
    // 32 bytes long, so byte 32 opens row 1 with 2 and 4.
    EXPECT_EQ(out4.bytes[0], 0x31);
    EXPECT_EQ(out4.bytes[32], 0x42);
}

TEST(SubbyteTranspose, Refusals)
{
    std::vector<int8_t> const in(64 * 64, 1);
    Guarded out(in.size());
    auto text = [&](std::vector<size_t> shape, QuantType quant) {
        return failure_text([&] { marrowcore::subbyte_transpose(out.data(), in.data(), shape, quant); });
    };
    auto bytes_text = [](int rows_bytes, int col_bytes) {
        return "Number of bytes for rows and cols must be a multiple of 32. However, num_rows_bytes = "
            + std::to_string(rows_bytes) + " and num_col_bytes = " + std::to_string(col_bytes) + ".";
    };
    // 32 rows of PackedInt4 are only 16 bytes, half of what the transpose works on.
    EXPECT_THAT(text({32, 64}, kInt4), preprocessor_report(bytes_text(16, 32), 230));
    // A matrix without rows still has its column bytes checked: 16 is refused here, while 32 below
    // returns without writing.
    EXPECT_THAT(text({0, 16}, kInt8), preprocessor_report(bytes_text(0, 16), 230));
    // 3 x 5 is no valid shape either, so the type is judged before the shape.
    EXPECT_THAT(text({3, 5}, kBadType), preprocessor_report("Invalid quant_tye", 333));
    marrowcore::subbyte_transpose(out.data(), in.data(), {0, 32}, kInt8);
    EXPECT_TRUE(out.untouched());
}

// ---------------------------------------------------------------------------
// Column interleave
// ---------------------------------------------------------------------------

// Words of a column-major matrix, word w of column c holding c * 1000 + w.
std::vector<int8_t> numbered_words(size_t num_cols, size_t words_per_col)
{
    std::vector<int8_t> m(num_cols * words_per_col * 4);
    for (size_t c = 0; c < num_cols; ++c)
    {
        for (size_t w = 0; w < words_per_col; ++w)
        {
            // The values stay unique as long as a column has at most 1000 words; the tests use 8
            // to 32.
            uint32_t const v = static_cast<uint32_t>(c * 1000 + w);
            std::memcpy(m.data() + 4 * (c * words_per_col + w), &v, 4);
        }
    }
    return m;
}

uint32_t word(const Guarded& g, size_t w)
{
    uint32_t v;
    // The index counts 32-bit words. Copying the bytes avoids reading an int8_t buffer through a
    // uint32_t pointer.
    std::memcpy(&v, g.bytes.data() + 4 * w, 4);
    return v;
}

// Interleaves 64 numbered columns of K elements with the SM 8.0 details.
Guarded interleaved(size_t K, QuantType quant)
{
    // A word holds four Int8 or eight PackedInt4 elements, so K = 128 gives columns of 32 or 16
    // words.
    std::vector<int8_t> const in = numbered_words(64, K / (quant == kInt8 ? 4 : 8));
    Guarded out(in.size());
    marrowcore::interleave_column_major_tensor(
        out.data(), in.data(), {K, 64}, quant, marrowcore::getLayoutDetailsForTransform(quant, 80));
    EXPECT_TRUE(out.guard_intact());
    return out;
}

TEST(InterleaveColumns, TilesOfColumnGroups)
{
    // Int8, K = 64: one tile per column, the output equals the input.
    EXPECT_EQ(interleaved(64, kInt8).contents(), numbered_words(64, 16));
    // Int8, K = 128, I = 2: V = 32, W = 16.
    Guarded const int8s = interleaved(128, kInt8);
    for (size_t w = 0; w < 16; ++w)
    {
        // The order checked is tile 0 of column 0, tile 0 of column 1, tile 1 of column 0, tile 1
        // of column 1, each 16 words long.
        EXPECT_EQ(word(int8s, w), 0 * 1000 + w);
        EXPECT_EQ(word(int8s, 16 + w), 1 * 1000 + w);
        EXPECT_EQ(word(int8s, 32 + w), 0 * 1000 + 16 + w);
        EXPECT_EQ(word(int8s, 48 + w), 1 * 1000 + 16 + w);
    }
    // Column 2 belongs to the second pair, which starts after two whole columns of 32 words.
    EXPECT_EQ(word(int8s, 64), 2 * 1000u);
    // PackedInt4, K = 128, I = 4: V = 16, W = 8.
    Guarded const int4s = interleaved(128, kInt4);
    for (size_t w = 0; w < 8; ++w)
    {
        EXPECT_EQ(word(int4s, w), 0 * 1000 + w);
        EXPECT_EQ(word(int4s, 8 + w), 1 * 1000 + w);
        // Four columns place their first tile before column 0 continues, so its second tile starts
        // at word 4 * 8 = 32.
        EXPECT_EQ(word(int4s, 32 + w), 0 * 1000 + 8 + w);
    }
    EXPECT_EQ(word(int4s, 64), 4 * 1000u);
}

TEST(InterleaveColumns, Refusals)
{
    LayoutDetails const int8_details = marrowcore::getLayoutDetailsForTransform(kInt8, 80);
    std::vector<int8_t> const in(128 * 128, 1);
    Guarded out(in.size());
    auto text = [&](std::vector<size_t> shape, QuantType quant, LayoutDetails details) {
        return failure_text(
            [&] { marrowcore::interleave_column_major_tensor(out.data(), in.data(), shape, quant, details); });
    };
    // The one-dimensional shape is wrong as well, yet the type is what gets reported.
    EXPECT_THAT(text({3}, kBadType, int8_details), preprocessor_report("", 438));
    EXPECT_THAT(text({64, 64, 1}, kInt8, int8_details), preprocessor_report("Shape must be 2-D", 440));
    // Here rows and columns are both wrong and the rows come first. 66 Int8 rows do not fill whole
    // words, which is tested before the 64-row tile, hence the 4 in the text.
    EXPECT_THAT(text({66, 96}, kInt8, int8_details),
        preprocessor_report("The number of rows must be a multiple of 4 but the number of rows is 66.", 450));
    EXPECT_THAT(text({64, 96}, kInt8, int8_details),
        preprocessor_report("The number of columns must be a multiple of 64 but the number of columns is 96", 455));
    // A partial tile at the end of the columns has no place in its group.
    EXPECT_THAT(text({96, 64}, kInt8, int8_details),
        preprocessor_report("The number of rows must be a multiple of 64 but the number of rows is 96.", 450));
    // 32 PackedInt4 rows are 4 words, only half of the 8-word tile.
    EXPECT_THAT(text({32, 64}, kInt4, marrowcore::getLayoutDetailsForTransform(kInt4, 80)),
        preprocessor_report("The number of rows must be a multiple of 64 but the number of rows is 32.", 450));
    // Details that describe no placement: refused, never a division by zero.
    for (auto [tile_rows, interleave] : std::vector<std::pair<int, int>>{{0, 2}, {2, 2}, {64, 0}, {64, -2}, {64, 3}})
    {
        LayoutDetails d = int8_details;
        // The pairs cover a tile of no rows, a tile of 2 bytes that holds no whole word, a factor
        // of zero, a negative factor, and 3, which does not divide the 64 columns. The shape
        // itself is valid, so only the details can be at fault.
        d.tile_rows = tile_rows;
        d.interleave_factor = interleave;
        EXPECT_THAT(text({64, 64}, kInt8, d),
            preprocessor_report("Invalid layout details for column interleave: tile_rows = " + std::to_string(tile_rows)
                    + ", interleave_factor = " + std::to_string(interleave),
                445));
    }
    EXPECT_TRUE(out.untouched());
}

// ---------------------------------------------------------------------------
// Bias and register relayout
// ---------------------------------------------------------------------------

std::vector<int8_t> bytes_of(std::initializer_list<int> values)
{
    std::vector<int8_t> v;
    for (int x : values)
    {
        // The cast lets callers write bytes such as 0xFF, which do not fit an int8_t inside a
        // braced list.
        v.push_back(static_cast<int8_t>(x));
    }
    return v;
}

TEST(BiasAndRelayout, DocumentedExamples)
{
    std::vector<int8_t> int8s = bytes_of({-128, -1, 0, 127});
    marrowcore::add_bias_and_interleave_quantized_tensor_inplace(int8s.data(), 4, kInt8);
    EXPECT_EQ(int8s, bytes_of({0x00, 0x80, 0x7F, 0xFF})); // biased [0x00, 0x7F, 0x80, 0xFF], then e1 <-> e2

    std::vector<int8_t> int4s = bytes_of({0x10, 0x32, 0x54, 0x76}); // elements 0 .. 7
    marrowcore::add_bias_and_interleave_quantized_tensor_inplace(int4s.data(), 8, kInt4);
    // The bias turns elements 0 to 7 into 8 to F. Stored in the order 0, 2, 4, 6, 1, 3, 5, 7 they
    // read 8 A C E 9 B D F, low nibble first, which makes the bytes A8 EC B9 FD.
    EXPECT_EQ(int4s, bytes_of({0xA8, 0xEC, 0xB9, 0xFD}));

    std::vector<int8_t> extremes = bytes_of({0x78, 0, 0, 0}); // elements -8 and 7
    marrowcore::add_bias_and_interleave_int4s_inplace(extremes.data(), 8);
    EXPECT_EQ(static_cast<uint8_t>(extremes[0]) & 0xF, 0);     // -8 stays at nibble 0
    EXPECT_EQ(static_cast<uint8_t>(extremes[2]) & 0xF, 15);    // 7 moves to nibble 4
}

// Word-by-word reference of the relayout.
std::vector<int8_t> relayout_reference(std::vector<int8_t> v, QuantType quant)
{
    // Works on its own copy of the input and only on whole words; a tail shorter than 4 bytes
    // would stay as it is.
    for (size_t w = 0; w + 4 <= v.size(); w += 4)
    {
        uint8_t b[4];
        std::memcpy(b, v.data() + w, 4);
        if (quant == kInt8)
        {
            // Flipping the top bit equals adding 128 modulo 256, so the sign bias needs no wider
            // arithmetic. Bytes 1 and 2 change places in the same step.
            uint8_t const r[4] = {uint8_t(b[0] ^ 0x80), uint8_t(b[2] ^ 0x80), uint8_t(b[1] ^ 0x80), uint8_t(b[3] ^ 0x80)};
            std::memcpy(v.data() + w, r, 4);
        }
        else
        {
            unsigned e[8];
            for (int i = 0; i < 8; ++i)
            {
                // Even elements come from the low nibble, odd ones from the high nibble; flipping
                // bit 3 adds 8 modulo 16.
                e[i] = ((b[i / 2] >> (4 * (i % 2))) & 0xFu) ^ 0x8u;
            }
            unsigned const order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
            uint8_t r[4];
            for (int j = 0; j < 4; ++j)
            {
                // Output byte j joins two consecutive entries of the order, the first in the low
                // nibble: byte 0 gets elements 0 and 2, byte 2 gets 1 and 3.
                r[j] = static_cast<uint8_t>(e[order[2 * j]] | (e[order[2 * j + 1]] << 4));
            }
            std::memcpy(v.data() + w, r, 4);
        }
    }
    return v;
}

TEST(BiasAndRelayout, EveryWordOfLongBuffers)
{
    std::mt19937 rng(23);
    std::uniform_int_distribution<int> byte(0, 255);
    // The lengths lie on and off multiples of four words, so a loop that handles several words at
    // a time must also get its remainder right.
    for (size_t words : {1, 3, 4, 7, 64, 129})
    {
        std::vector<int8_t> v(4 * words);
        for (auto& b : v)
        {
            b = static_cast<int8_t>(byte(rng));
        }
        std::vector<int8_t> int8s = v;
        marrowcore::add_bias_and_interleave_int8s_inplace(int8s.data(), v.size());
        EXPECT_EQ(int8s, relayout_reference(v, kInt8)) << words << " words";
        std::vector<int8_t> int4s = v;
        // The count is in elements, and each byte holds two of them.
        marrowcore::add_bias_and_interleave_int4s_inplace(int4s.data(), 2 * v.size());
        EXPECT_EQ(int4s, relayout_reference(v, kInt4)) << words << " words";
    }
}

TEST(BiasAndRelayout, RefusalsComeAfterTheBias)
{
    std::vector<int8_t> six = bytes_of({1, 2, 3, 4, 5, 6});
    EXPECT_THAT(failure_text([&] { marrowcore::add_bias_and_interleave_quantized_tensor_inplace(six.data(), 6, kInt8); }),
        preprocessor_report("Dimensions of int8 tensor must be a multiple of 4 for register relayout", 353));
    // All six bytes carry the bias and none have moved: the size is tested only between the two
    // steps, so after this exception the caller's buffer is already changed.
    EXPECT_EQ(six, bytes_of({0x81, 0x82, 0x83, 0x84, 0x85, 0x86}));

    std::vector<int8_t> int4s = bytes_of({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0x77});
    EXPECT_THAT(failure_text([&] { marrowcore::add_bias_and_interleave_int4s_inplace(int4s.data(), 12); }),
        preprocessor_report("Dimensions of int4 tensor must be a multiple of 8 for register relayout", 399));
    // Twelve elements are six bytes. The bias stops at the element count and not at the end of the
    // vector, so 0x77 survives.
    EXPECT_EQ(int4s, bytes_of({0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x77})); // six bytes biased, the seventh kept

    std::vector<int8_t> sixteen = bytes_of({0x10, 0x32, 0x54, 0x76, 0x10, 0x32, 0x54, 0x76});
    marrowcore::add_bias_and_interleave_int4s_inplace(sixteen.data(), 16);
    // Both words hold the same elements and must give the same result, so the relayout works
    // within each word and moves nothing across.
    EXPECT_EQ(sixteen, bytes_of({0xA8, 0xEC, 0xB9, 0xFD, 0xA8, 0xEC, 0xB9, 0xFD}));

    // Nothing to do, nothing tested.
    marrowcore::add_bias_and_interleave_int8s_inplace(nullptr, 0);
    // One PackedInt4 element rounds down to zero bytes, so the null pointer is never read.
    marrowcore::add_bias_and_interleave_int4s_inplace(nullptr, 1);

    std::vector<int8_t> untouched = bytes_of({1, 2, 3, 4});
    EXPECT_THAT(
        failure_text([&] { marrowcore::add_bias_and_interleave_quantized_tensor_inplace(untouched.data(), 4, kBadType); }),
        preprocessor_report("Invalid quantization type for interleaving.", 428));
    // Unlike a bad size, a bad type is refused before the bias, and the data stays as it was.
    EXPECT_EQ(untouched, bytes_of({1, 2, 3, 4}));
}

} // namespace
