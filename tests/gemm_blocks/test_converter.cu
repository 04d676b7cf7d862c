// Weight converter and its instruction shims, run on the host: the shims'
// emulation, every code value in every position of a word, the converter's
// examples, and the round trip with the preprocessed layout.

#include "cutlass_extensions/interleaved_numeric_conversion.h"

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "gemm_blocks/weight_encoding.h"

#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

using cutlass::half_t;
using cutlass::uint4b_t;
using namespace cutlass::arch::shim;
using larkspire::arch::host::half_fma;
using gemm_blocks_test::kElementOfByte;
using gemm_blocks_test::kElementOfNibble;
using gemm_blocks_test::QuantizedWeights;

template <int N>
std::vector<float> convert_int8_words(std::vector<uint32_t> const& words)
{
    cutlass::Array<uint8_t, N> src;
    std::memcpy(&src, words.data(), N);
    auto const out = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint8_t, N>::convert(src);
    std::vector<float> values(N);
    for (int i = 0; i < N; ++i)
    {
        values[i] = float(out[i]);
    }
    return values;
}

template <int N>
std::vector<float> convert_int4_words(std::vector<uint32_t> const& words)
{
    cutlass::Array<uint4b_t, N> src;
    std::memcpy(&src, words.data(), N / 2);
    auto const out = cutlass::FastInterleavedAndBiasedNumericArrayConverter<half_t, uint4b_t, N>::convert(src);
    std::vector<float> values(N);
    for (int i = 0; i < N; ++i)
    {
        values[i] = float(out[i]);
    }
    return values;
}

TEST(InstructionShims, BytePermuteSelectsBytesOfBothOperandsAndReplicatesSigns)
{
    uint32_t const a = 0x83828180u;
    uint32_t const b = 0x07060504u;
    EXPECT_EQ(byte_perm(a, b, 0x3210u), a);
    EXPECT_EQ(byte_perm(a, b, 0x7654u), b);
    EXPECT_EQ(byte_perm(a, b, 0x0123u), 0x80818283u);
    EXPECT_EQ(byte_perm(a, b, 0x4040u), 0x04800480u);
    EXPECT_EQ(byte_perm(a, b, 0x8888u), 0xFFFFFFFFu); // byte 0 of a is negative
    EXPECT_EQ(byte_perm(a, b, 0xCCCCu), 0x00000000u); // byte 4 (b's byte 0) is positive
    // The converter's selectors put bytes 0, 2 (and 1, 3) under 0x64.
    EXPECT_EQ(byte_perm(0xDDCCBBAAu, 0x64646464u, 0x5250u), 0x64CC64AAu);
    EXPECT_EQ(byte_perm(0xDDCCBBAAu, 0x64646464u, 0x5351u), 0x64DD64BBu);
}

TEST(InstructionShims, ThreeInputLogicFollowsItsTruthTable)
{
    std::mt19937 rng(7);
    for (int i = 0; i < 1000; ++i)
    {
        uint32_t const a = rng(), b = rng(), c = rng();
        EXPECT_EQ(lop3<0xEA>(a, b, c), (a & b) | c);
        EXPECT_EQ(lop3<0x96>(a, b, c), a ^ b ^ c);
        EXPECT_EQ(lop3<0xF0>(a, b, c), a);
        EXPECT_EQ(lop3<0xCC>(a, b, c), b);
        EXPECT_EQ(lop3<0xAA>(a, b, c), c);
        EXPECT_EQ(lop3<0x80>(a, b, c), a & b & c);
        EXPECT_EQ(lop3<0x00>(a, b, c), 0u);
    }
}

uint16_t bits_of(__half h)
{
    uint16_t b;
    std::memcpy(&b, &h, 2);
    return b;
}

double value_of(uint16_t bits)
{
    return double(float(half_t::bitcast(bits)));
}

TEST(InstructionShims, HalfFusedMultiplyAddIsRoundedOnceToNearestEven)
{
    // Random operands of moderate exponents, whose exact result is a double:
    // the reference rounds that double to half with the toolkit's conversion.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> mantissa(0, 1023), exponent(6, 24), sign(0, 1);
    auto random_half = [&] {
        return uint16_t((sign(rng) << 15) | (exponent(rng) << 10) | mantissa(rng));
    };
    for (int i = 0; i < 200000; ++i)
    {
        uint16_t const a = random_half(), b = random_half(), c = random_half();
        double const exact = value_of(a) * value_of(b) + value_of(c);
        uint16_t const expected = bits_of(__double2half(exact));
        ASSERT_EQ(half_fma(a, b, c), expected) << std::hex << a << " " << b << " " << c;
    }
}

TEST(InstructionShims, HalfArithmeticSpecialValues)
{
    uint16_t const one = 0x3C00, two = 0x4000, inf = 0x7C00, ninf = 0xFC00, nan = 0x7E00;
    uint16_t const zero = 0x0000, nzero = 0x8000, max = 0x7BFF, tiny = 0x0001;
    EXPECT_EQ(half_fma(one, two, one), 0x4200);      // 3
    EXPECT_EQ(half_fma(max, two, zero), inf);        // overflow
    EXPECT_EQ(half_fma(inf, zero, one), 0x7FFF);     // inf x 0
    EXPECT_EQ(half_fma(inf, one, ninf), 0x7FFF);     // inf - inf
    EXPECT_EQ(half_fma(nan, one, one), 0x7FFF);      // canonical NaN
    EXPECT_EQ(half_fma(inf, one, one), inf);
    EXPECT_EQ(half_fma(one, one, ninf), ninf);
    EXPECT_EQ(half_fma(nzero, one, nzero), nzero);   // -0 + -0
    EXPECT_EQ(half_fma(one, one, 0xBC00), zero);     // exact cancellation is +0
    EXPECT_EQ(half_fma(tiny, 0x3800, zero), zero);   // 2^-25 ties to even 0
    EXPECT_EQ(half_fma(tiny, 0x3E00, zero), 0x0002); // 1.5 x 2^-24 rounds up
    EXPECT_EQ(half_fma(0x03FF, one, tiny), 0x0400);  // subnormal to normal
    // Pairs: both lanes are computed independently.
    EXPECT_EQ(hsub2(0x64806500u, 0x64806480u), 0x00005800u); // {1280 - 1152, 0}
    EXPECT_EQ(hmul2(0x40003C00u, 0xC000C000u), 0xC400C000u); // {1 x -2, 2 x -2}
    EXPECT_EQ(hmul2(0x00003C00u, 0x8000BC00u), 0x8000BC00u); // +0 x -0 = -0
    EXPECT_EQ(hfma2(0x64406410u, 0x2C002C00u, 0xD480D480u), 0xC400C700u); // {(1024 + 16) / 16 - 72, (1024 + 64) / 16 - 72}
}

TEST(FastInterleavedAndBiasedNumericArrayConverter, EveryByteInEveryPosition)
{
    std::mt19937 rng(3);
    for (int position = 0; position < 4; ++position)
    {
        for (int code = 0; code < 256; ++code)
        {
            uint32_t word = rng();
            word = (word & ~(0xFFu << (8 * position))) | (uint32_t(code) << (8 * position));
            std::vector<float> const values = convert_int8_words<4>({word});
            for (int p = 0; p < 4; ++p)
            {
                int const stored = int((word >> (8 * p)) & 0xFFu);
                ASSERT_EQ(values[kElementOfByte[p]], float(stored - 128)) << "byte " << p << " of " << std::hex
                                                                          << word;
            }
        }
    }
}

TEST(FastInterleavedAndBiasedNumericArrayConverter, EveryNibbleInEveryPosition)
{
    std::mt19937 rng(5);
    for (int position = 0; position < 8; ++position)
    {
        for (int code = 0; code < 16; ++code)
        {
            for (int trial = 0; trial < 64; ++trial)
            {
                uint32_t word = rng();
                word = (word & ~(0xFu << (4 * position))) | (uint32_t(code) << (4 * position));
                std::vector<float> const values = convert_int4_words<8>({word});
                for (int p = 0; p < 8; ++p)
                {
                    int const stored = int((word >> (4 * p)) & 0xFu);
                    ASSERT_EQ(values[kElementOfNibble[p]], float(stored - 8))
                        << "nibble " << p << " of " << std::hex << word;
                }
            }
        }
    }
}

TEST(FastInterleavedAndBiasedNumericArrayConverter, ExampleWords)
{
    // codes 0, 128, 255 -> -128, 0, 127 (bytes hold e0, e2, e1, e3)
    EXPECT_EQ(convert_int8_words<4>({0x80FF8000u}), (std::vector<float>{-128, 127, 0, 0}));
    // elements -128, -1, 0, 127 after the bias and relayout: bytes 00 80 7F FF
    EXPECT_EQ(convert_int8_words<4>({0xFF7F8000u}), (std::vector<float>{-128, -1, 0, 127}));
    // elements 0..7: bytes A8 EC B9 FD
    EXPECT_EQ(convert_int4_words<8>({0xFDB9ECA8u}), (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
    // nibble i holds code i
    EXPECT_EQ(convert_int4_words<8>({0x76543210u}), (std::vector<float>{-8, -4, -7, -3, -6, -2, -5, -1}));
    // codes 0, 8, 15
    EXPECT_EQ(convert_int4_words<8>({0x000F0008u}), (std::vector<float>{0, 7, -8, -8, -8, -8, -8, -8}));
}

TEST(FastInterleavedAndBiasedNumericArrayConverter, ArraysAreIndependentWordsInWordOrder)
{
    std::mt19937 rng(13);
    std::vector<uint32_t> words(16);
    for (auto& w : words)
    {
        w = rng();
    }
    std::vector<float> const int8_all = convert_int8_words<64>(words);
    std::vector<float> const int8_16 = convert_int8_words<16>({words[4], words[5], words[6], words[7]});
    std::vector<float> const int4_all = convert_int4_words<64>({words.begin(), words.begin() + 8});
    std::vector<float> const int4_32 = convert_int4_words<32>({words[4], words[5], words[6], words[7]});
    for (int w = 0; w < 16; ++w)
    {
        std::vector<float> const one = convert_int8_words<4>({words[w]});
        EXPECT_EQ(std::vector<float>(int8_all.begin() + 4 * w, int8_all.begin() + 4 * w + 4), one);
        if (w >= 4 && w < 8)
        {
            EXPECT_EQ(std::vector<float>(int8_16.begin() + 4 * (w - 4), int8_16.begin() + 4 * (w - 4) + 4), one);
        }
    }
    for (int w = 0; w < 8; ++w)
    {
        std::vector<float> const one = convert_int4_words<8>({words[w]});
        EXPECT_EQ(std::vector<float>(int4_all.begin() + 8 * w, int4_all.begin() + 8 * w + 8), one);
        if (w >= 4)
        {
            EXPECT_EQ(std::vector<float>(int4_32.begin() + 8 * (w - 4), int4_32.begin() + 8 * (w - 4) + 8), one);
        }
    }
}

// Each 32-bit word t of a 16-byte run of column n starting at row k0 converts to
// the rows the tensor-core B operand of lane quad t needs.
TEST(FastInterleavedAndBiasedNumericArrayConverter, DecodesTheRowsOfEachWordOfTheLayout)
{
    std::mt19937 rng(17);
    for (int bits : {8, 4})
    {
        QuantizedWeights w = gemm_blocks_test::random_weights(128, 64, bits, rng);
        std::vector<uint8_t> const encoded = gemm_blocks_test::encode(w);
        int const rows_per_run = 128 / bits;
        std::vector<int> const row_offsets = bits == 8 ? std::vector<int>{0, 1, 8, 9}
                                                       : std::vector<int>{0, 1, 8, 9, 16, 17, 24, 25};
        for (int n = 0; n < w.N; ++n)
        {
            for (int k0 = 0; k0 < w.K; k0 += rows_per_run)
            {
                size_t const byte = gemm_blocks_test::encoded_index(k0, n, w.K, bits) * bits / 8;
                for (int t = 0; t < 4; ++t)
                {
                    uint32_t word;
                    std::memcpy(&word, &encoded[byte + 4 * t], 4);
                    std::vector<float> const values
                        = bits == 8 ? convert_int8_words<4>({word}) : convert_int4_words<8>({word});
                    for (size_t e = 0; e < row_offsets.size(); ++e)
                    {
                        ASSERT_EQ(values[e], float(w.at(k0 + 2 * t + row_offsets[e], n)))
                            << bits << "-bit column " << n << " rows from " << k0 << " word " << t;
                    }
                }
            }
        }
    }
}

// The encoder of these tests and the library's preprocessing agree.
TEST(WeightEncoding, MatchesThePreprocessingPipeline)
{
    std::mt19937 rng(19);
    struct Shape
    {
        int K, N;
    };
    for (int bits : {8, 4})
    {
        for (Shape shape : {Shape{64, 64}, Shape{128, 192}, Shape{256, 128}})
        {
            QuantizedWeights w = gemm_blocks_test::random_weights(shape.K, shape.N, bits, rng);
            std::vector<int8_t> row_major(size_t(shape.K) * shape.N * bits / 8, 0);
            for (size_t i = 0; i < w.q.size(); ++i)
            {
                if (bits == 8)
                {
                    row_major[i] = int8_t(w.q[i]);
                }
                else
                {
                    row_major[i / 2] = int8_t(uint8_t(row_major[i / 2]) | ((unsigned(w.q[i]) & 0xFu) << (4 * (i % 2))));
                }
            }
            std::vector<int8_t> processed(row_major.size());
            marrowcore::preprocess_weights_for_mixed_gemm(processed.data(), row_major.data(),
                {size_t(shape.K), size_t(shape.N)},
                bits == 8 ? marrowcore::QuantType::Int8 : marrowcore::QuantType::PackedInt4, 80);
            std::vector<uint8_t> const encoded = gemm_blocks_test::encode(w);
            ASSERT_EQ(std::memcmp(processed.data(), encoded.data(), encoded.size()), 0)
                << bits << "-bit " << shape.K << " x " << shape.N;
        }
    }
}

} // namespace
