// Matrices of more than 2^31 bytes: every offset must be computed in 64 bits.
// Each case writes about 2.2 GB of sparse memory (see large_memory.h).

#include "tests/preprocessing/large_memory.h"
#include "tests/preprocessing/layout_reference.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

namespace {

using namespace layout_reference;

using large_memory::Sparse;

// Puts a few nonzero marker bytes into otherwise untouched sparse inputs, runs one layout step or
// the whole preprocessing, and looks for the markers where an index formula places them. Matrices
// are just over 2^31 bytes, so an offset truncated to 32 bits would miss its marker. The first
// three tests cover single steps and the last the full pipeline, for both widths.
constexpr size_t kTwoGiB = size_t{1} << 31;

TEST(LargeOffsets, RowPermutation)
{
    // Must stand directly in the test body and before the buffers, because GTEST_SKIP returns from
    // the enclosing function.
    MARROW_LARGE_TEST();
    size_t const K = 32784, N = 65536; // 2^31 + 1 MiB bytes
    ASSERT_GT(K * N, kTwoGiB);
    Sparse in(K * N), out(K * N);
    // Sparse holds a null pointer when the mapping fails, so stop before writing through it.
    ASSERT_TRUE(in.get() && out.get());
    // Rows of the last group are numbered in their first and last byte.
    for (size_t r = K - 16; r < K; ++r)
    {
        // The last group starts at row 32768, exactly byte 2^31, so all its rows lie beyond the
        // limit. Markers run from 68 to 83, nonzero and distinct.
        in.get()[r * N] = static_cast<int8_t>(r % 100);
        in.get()[r * N + N - 1] = static_cast<int8_t>(r % 100 + 1);
    }
    marrowcore::permute_B_rows_for_mixed_gemm(out.get(), in.get(), {K, N}, QuantType::Int8, 80);
    // p[i] is the source row of output row i within a group of 16: output row 2 takes source row
    // 8, marked 76.
    int const p[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
    for (size_t i = 0; i < 16; ++i)
    {
        size_t const src = K - 16 + static_cast<size_t>(p[i]);
        EXPECT_EQ(out.get()[(K - 16 + i) * N], static_cast<int8_t>(src % 100)) << "row " << i;
        EXPECT_EQ(out.get()[(K - 16 + i) * N + N - 1], static_cast<int8_t>(src % 100 + 1)) << "row " << i;
    }
}

TEST(LargeOffsets, Transpose)
{
    MARROW_LARGE_TEST();
    size_t const K = 65536, N = 32800;
    ASSERT_GT(K * N, kTwoGiB);
    Sparse in(K * N), out(K * N);
    ASSERT_TRUE(in.get() && out.get());
    // The marks cross 2^31 on different sides: {K - 1, 0} only in the input, {0, N - 1} and
    // {40000, 32790} only in the output, and the far corner in both.
    std::vector<std::pair<size_t, size_t>> const marks{{K - 1, N - 1}, {K - 1, 0}, {0, N - 1}, {40000, 32790}};
    for (size_t i = 0; i < marks.size(); ++i)
    {
        in.get()[marks[i].first * N + marks[i].second] = static_cast<int8_t>(11 + i);
    }
    marrowcore::subbyte_transpose(out.get(), in.get(), {K, N}, QuantType::Int8);
    for (size_t i = 0; i < marks.size(); ++i)
    {
        EXPECT_EQ(out.get()[marks[i].second * K + marks[i].first], static_cast<int8_t>(11 + i)) << i;
    }
}

TEST(LargeOffsets, ColumnInterleave)
{
    MARROW_LARGE_TEST();
    size_t const K = 65536, N = 32832; // column-major: N columns of K bytes
    ASSERT_GT(K * N, kTwoGiB);
    Sparse in(K * N), out(K * N);
    ASSERT_TRUE(in.get() && out.get());
    size_t const V = K / 4, W = 16, I = 2;
    std::vector<std::pair<size_t, size_t>> const marks{{N - 1, V - 1}, {N - 2, V - 17}, {N - 1, 0}};
    for (size_t i = 0; i < marks.size(); ++i)
    {
        in.get()[4 * (marks[i].first * V + marks[i].second)] = static_cast<int8_t>(21 + i);
    }
    marrowcore::interleave_column_major_tensor(out.get(), in.get(), {K, N}, QuantType::Int8,
        marrowcore::getLayoutDetailsForTransform(QuantType::Int8, 80));
    for (size_t i = 0; i < marks.size(); ++i)
    {
        size_t const n = marks[i].first, r = marks[i].second;
        // For the mark {N - 1, 0} this gives (N - 2) * V + 16: the odd column's first stripe
        // follows the first 16 units of its even partner.
        size_t const w = (n / I) * I * V + (r / W) * I * W + (n % I) * W + (r % W);
        EXPECT_EQ(out.get()[4 * w], static_cast<int8_t>(21 + i)) << i;
    }
}

TEST(LargeOffsets, Pipeline)
{
    MARROW_LARGE_TEST();
    for (QuantType quant : {QuantType::Int8, QuantType::PackedInt4})
    {
        // Doubling N for int4 keeps the byte count equal, and pushes element indices past 2^32 as
        // well.
        size_t const K = 32832, N = quant == QuantType::Int8 ? 65536 : 131072;
        size_t const bytes = byte_count(K, N, quant);
        ASSERT_GT(bytes, kTwoGiB);
        Sparse in(bytes), out(bytes);
        ASSERT_TRUE(in.get() && out.get());
        // A few elements with value 3 (the rest 0); element (k, n) is nibble or byte k * N + n.
        std::vector<std::pair<size_t, size_t>> const marks{{K - 1, N - 1}, {K - 64, N - 3}, {100, N - 70}, {K - 1, 5}};
        for (const auto& [k, n] : marks)
        {
            size_t const f = k * N + n;
            if (quant == QuantType::Int8)
            {
                in.get()[f] = 3;
            }
            else
            {
                // The even element takes the low nibble; the OR keeps whatever the other nibble
                // already holds.
                in.get()[f / 2] = static_cast<int8_t>(in.get()[f / 2] | (3 << (4 * (f % 2))));
            }
        }
        marrowcore::preprocess_weights_for_mixed_gemm(out.get(), in.get(), {K, N}, quant, 80);
        for (const auto& [k, n] : marks)
        {
            size_t const i = element_index(k, n, K, N, quant, 80);
            unsigned const u = quant == QuantType::Int8 ? static_cast<uint8_t>(out.get()[i])
                                                        : (static_cast<uint8_t>(out.get()[i / 2]) >> (4 * (i % 2))) & 0xF;
            // Stored values are biased to unsigned: 3 + 128 = 131 for int8 and 3 + 8 = 11 for
            // int4.
            EXPECT_EQ(u, quant == QuantType::Int8 ? 131u : 11u) << "(" << k << ", " << n << ")";
        }
        // And a zero next to them reads back as zero.
        size_t const i = element_index(K - 2, N - 1, K, N, quant, 80);
        unsigned const u = quant == QuantType::Int8 ? static_cast<uint8_t>(out.get()[i])
                                                    : (static_cast<uint8_t>(out.get()[i / 2]) >> (4 * (i % 2))) & 0xF;
        // Zero is stored as the bias itself, so an output byte that was never written, still 0,
        // fails here.
        EXPECT_EQ(u, quant == QuantType::Int8 ? 128u : 8u);
    }
}

} // namespace
