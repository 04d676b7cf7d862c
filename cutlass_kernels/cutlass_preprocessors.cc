#include "cutlass_kernels/cutlass_preprocessors.h"

#include "utils/cuda_utils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#if !defined(MARROW_PORTABLE_HOST_CODE)
#if defined(__SSE2__)
#include <emmintrin.h>
#define MARROW_PREPROCESS_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define MARROW_PREPROCESS_AVX2 1
#endif
#endif

// Words are handled as little-endian 32-bit values: byte 0 holds bits 0-7.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the weight layout code assumes a little-endian host");

namespace marrowcore {

namespace {

bool is_supported(QuantType quant)
{
    return quant == QuantType::Int8 || quant == QuantType::PackedInt4;
}

inline uint32_t load_u32(const void* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline void store_u32(void* p, uint32_t v)
{
    std::memcpy(p, &v, sizeof(v));
}

inline uint32_t float_bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

inline float bits_float(uint32_t u)
{
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Code paths for CPUs with AVX2 and half conversions (F16C) are compiled for
// them alone and chosen once per call.
#if defined(MARROW_PREPROCESS_AVX2)
#define MARROW_AVX2 __attribute__((target("avx2,f16c")))

bool use_avx2()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
}
#endif

} // namespace

int get_bits_in_quant_type(QuantType quant)
{
    switch (quant)
    {
    case QuantType::Int8: return 8;
    case QuantType::PackedInt4: return 4;
    default: return -1;
    }
}

LayoutDetails getLayoutDetailsForTransform(QuantType quant, int sm_version)
{
    LayoutDetails details;
    if (sm_version >= 70 && sm_version < 75)
    {
        MC_ASSERT_AT(is_supported(quant), 108, "Unsupported quantization type");
        return details; // row-major, no interleave, no row permutation
    }
    if (sm_version >= 75 && sm_version < 90)
    {
        MC_ASSERT_AT(is_supported(quant), 108, "Unsupported quantization type");
        details.weight_layout = LayoutDetails::WeightLayout::ColumnMajor;
        details.tile_rows = 64;
        details.interleave_factor = quant == QuantType::Int8 ? 2 : 4;
        details.permute_b_rows = true;
        return details;
    }
    throwRuntimeError(__FILE__, 125, "Unsupported Arch");
}

// ---------------------------------------------------------------------------
// Row permutation
// ---------------------------------------------------------------------------

void permute_B_rows_for_mixed_gemm(int8_t* output, const int8_t* input, const std::vector<size_t>& shape,
    QuantType quant, int64_t sm_version)
{
    int const bits = get_bits_in_quant_type(quant);
    int const rows_per_group = 8 * (16 / bits);
    int const elts_in_int32 = 32 / bits;
    size_t const num_rows = shape[0];
    size_t const num_cols = shape[1];

    MC_ASSERT_AT(sm_version >= 75, 160,
        "Unsupported Arch. Pre-volta not supported. Column interleave not needed on Volta.");
    MC_ASSERT_AT(num_rows % static_cast<size_t>(rows_per_group) == 0, 164,
        format_message(
            "Invalid shape for quantized tensor. Number of rows of quantized matrix must be a multiple of %d",
            rows_per_group));
    MC_ASSERT_AT(num_cols % 8 == 0, 169,
        format_message(
            "Invalid shape for quantized tensor. On turing/Ampere, the number of cols must be a multiple of %d.", 8));

    size_t const row_bytes = num_cols / static_cast<size_t>(elts_in_int32) * sizeof(uint32_t);
    if (num_rows == 0 || row_bytes == 0)
    {
        return;
    }

    // Position i of a group takes source row p(i). An Int8 word of the final
    // layout then holds rows 2j, 2j+8, 2j+1, 2j+9 of its 16-row group, a
    // PackedInt4 word rows 2j, 2j+8, 2j+16, 2j+24, 2j+1, 2j+9, 2j+17, 2j+25.
    int source_row[32];
    for (int i = 0; i < rows_per_group; ++i)
    {
        source_row[i] = 8 * ((i % elts_in_int32) / 2) + (i % 2) + 2 * (i / elts_in_int32);
    }
    for (size_t group = 0; group < num_rows; group += static_cast<size_t>(rows_per_group))
    {
        for (int i = 0; i < rows_per_group; ++i)
        {
            std::memcpy(output + (group + static_cast<size_t>(i)) * row_bytes,
                input + (group + static_cast<size_t>(source_row[i])) * row_bytes, row_bytes);
        }
    }
}

// ---------------------------------------------------------------------------
// Transpose
// ---------------------------------------------------------------------------

namespace {

// A tile is kTileBytes bytes wide on both sides: 64 x 64 bytes for Int8,
// 128 x 128 nibbles for PackedInt4. It is copied into a local buffer, transposed
// into a second one and written out, so that input and output rows are read and
// written as whole cache lines.
constexpr size_t kTileBytes = 64;
constexpr size_t kBlock = 16;       // bytes per side of a register block
constexpr size_t kBandRows = 256;   // input rows per band of tiles

// Copies a tile row of 32 or 64 bytes.
inline void copy_run(uint8_t* dst, const uint8_t* src, size_t n)
{
    if (n == kTileBytes)
    {
        std::memcpy(dst, src, kTileBytes);
    }
    else
    {
        std::memcpy(dst, src, kTileBytes / 2);
    }
}

#if defined(MARROW_PREPROCESS_SSE2)
// Loads the 16 x 16 byte block at src (rows kTileBytes apart) transposed:
// block[c] holds byte c of each of the 16 rows.
inline void load_transposed_16x16(const uint8_t* src, __m128i block[16])
{
    __m128i r[16];
    for (size_t i = 0; i < 16; ++i)
    {
        r[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(src + i * kTileBytes));
    }
    // Each round maps the (register, byte) index bits [R3 R2 R1 R0 | P3 P2 P1 P0]
    // to [R2 R1 R0 P3 | P2 P1 P0 R3]; four rounds exchange register and byte.
    for (int round = 0; round < 4; ++round)
    {
        __m128i t[16];
        for (int i = 0; i < 8; ++i)
        {
            t[2 * i] = _mm_unpacklo_epi8(r[i], r[i + 8]);
            t[2 * i + 1] = _mm_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i)
        {
            r[i] = t[i];
        }
    }
    for (int i = 0; i < 16; ++i)
    {
        block[i] = r[i];
    }
}
#endif

using Tile = uint8_t[kTileBytes * 128];

// Int8: out row c, byte r = in row r, byte c; rows and cols (elements) are 32 or 64.
void transpose_tile_int8(const Tile& in, Tile& out, size_t rows, size_t cols)
{
#if defined(MARROW_PREPROCESS_SSE2)
    for (size_t rb = 0; rb < rows; rb += kBlock)
    {
        for (size_t cb = 0; cb < cols; cb += kBlock)
        {
            __m128i block[16];
            load_transposed_16x16(in + rb * kTileBytes + cb, block);
            for (size_t c = 0; c < kBlock; ++c)
            {
                _mm_store_si128(reinterpret_cast<__m128i*>(out + (cb + c) * kTileBytes + rb), block[c]);
            }
        }
    }
#else
    for (size_t c = 0; c < cols; ++c)
    {
        for (size_t r = 0; r < rows; ++r)
        {
            out[c * kTileBytes + r] = in[r * kTileBytes + c];
        }
    }
#endif
}

// PackedInt4: the same on nibbles; rows and cols (elements) are 64 or 128.
void transpose_tile_int4(const Tile& in, Tile& out, size_t rows, size_t cols)
{
#if defined(MARROW_PREPROCESS_SSE2)
    __m128i const low_nibble = _mm_set1_epi16(0x000F);
    __m128i const high_nibble = _mm_set1_epi16(0x00F0);
    for (size_t rb = 0; rb < rows; rb += kBlock)
    {
        for (size_t bb = 0; bb < cols / 2; bb += kBlock)
        {
            // block[b] holds byte bb + b of 16 rows: the elements of tile
            // columns 2(bb + b) (low nibbles) and 2(bb + b) + 1 (high nibbles).
            __m128i block[16];
            load_transposed_16x16(in + rb * kTileBytes + bb, block);
            for (size_t b = 0; b < kBlock; ++b)
            {
                // 16-bit lane j: the bytes of rows rb + 2j (bits 0-7) and rb + 2j + 1 (bits 8-15).
                __m128i const x = block[b];
                __m128i const x4 = _mm_srli_epi16(x, 4);
                __m128i const even_col = _mm_or_si128(_mm_and_si128(x, low_nibble), _mm_and_si128(x4, high_nibble));
                __m128i const odd_col
                    = _mm_or_si128(_mm_and_si128(x4, low_nibble), _mm_and_si128(_mm_srli_epi16(x, 8), high_nibble));
                __m128i const packed = _mm_packus_epi16(even_col, odd_col);
                uint8_t* dst = out + 2 * (bb + b) * kTileBytes + rb / 2;
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), packed);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + kTileBytes), _mm_srli_si128(packed, 8));
            }
        }
    }
#else
    for (size_t c = 0; c < cols; ++c)
    {
        unsigned const shift = 4 * (c % 2);
        for (size_t r = 0; r < rows; r += 2)
        {
            unsigned const lo = (in[r * kTileBytes + c / 2] >> shift) & 0xFu;
            unsigned const hi = (in[(r + 1) * kTileBytes + c / 2] >> shift) & 0xFu;
            out[c * kTileBytes + r / 2] = static_cast<uint8_t>(lo | (hi << 4));
        }
    }
#endif
}

} // namespace

template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* output, const int8_t* input, const std::vector<size_t>& shape)
{
    static_assert(quant_type == QuantType::Int8 || quant_type == QuantType::PackedInt4, "no transpose for this type");
    size_t const bits = static_cast<size_t>(get_bits_in_quant_type(quant_type));
    size_t const num_rows = shape[0];
    size_t const num_cols = shape[1];
    size_t const num_rows_bytes = num_rows * bits / 8;
    size_t const num_col_bytes = num_cols * bits / 8;

    MC_ASSERT_AT(num_rows_bytes % 32 == 0 && num_col_bytes % 32 == 0, 230,
        format_message("Number of bytes for rows and cols must be a multiple of %d. However, num_rows_bytes = %ld "
                       "and num_col_bytes = %d.",
            32, static_cast<long>(num_rows_bytes), static_cast<int>(num_col_bytes)));
    if (num_rows == 0 || num_col_bytes == 0)
    {
        return;
    }

    // Both byte lengths are multiples of 32, so a tile is whole or half in
    // either dimension. Tiles are visited in bands of kBandRows input rows,
    // column tile by column tile and down the band inside each, so that every
    // output row receives a long contiguous run per visit.
    constexpr size_t tile = kTileBytes * 8 / (quant_type == QuantType::Int8 ? 8 : 4); // elements per side
    auto const* in = reinterpret_cast<const uint8_t*>(input);
    auto* out = reinterpret_cast<uint8_t*>(output);
    alignas(64) Tile in_tile;
    alignas(64) Tile out_tile;
    for (size_t band = 0; band < num_rows; band += kBandRows)
    {
        size_t const band_end = std::min(num_rows, band + kBandRows);
        for (size_t col_tile = 0; col_tile < num_cols; col_tile += tile)
        {
            size_t const cols = std::min(tile, num_cols - col_tile);
            for (size_t row_tile = band; row_tile < band_end; row_tile += tile)
            {
                size_t const rows = std::min(tile, num_rows - row_tile);
                for (size_t r = 0; r < rows; ++r)
                {
                    copy_run(in_tile + r * kTileBytes, in + (row_tile + r) * num_col_bytes + col_tile * bits / 8,
                        cols * bits / 8);
                }
                if constexpr (quant_type == QuantType::Int8)
                {
                    transpose_tile_int8(in_tile, out_tile, rows, cols);
                }
                else
                {
                    transpose_tile_int4(in_tile, out_tile, rows, cols);
                }
                for (size_t c = 0; c < cols; ++c)
                {
                    copy_run(out + (col_tile + c) * num_rows_bytes + row_tile * bits / 8, out_tile + c * kTileBytes,
                        rows * bits / 8);
                }
            }
        }
    }
}

template void subbyte_transpose_impl<QuantType::Int8>(int8_t*, const int8_t*, const std::vector<size_t>&);
template void subbyte_transpose_impl<QuantType::PackedInt4>(int8_t*, const int8_t*, const std::vector<size_t>&);

void subbyte_transpose(int8_t* output, const int8_t* input, const std::vector<size_t>& shape, QuantType quant)
{
    if (quant == QuantType::Int8)
    {
        subbyte_transpose_impl<QuantType::Int8>(output, input, shape);
    }
    else if (quant == QuantType::PackedInt4)
    {
        subbyte_transpose_impl<QuantType::PackedInt4>(output, input, shape);
    }
    else
    {
        throwRuntimeError(__FILE__, 333, "Invalid quant_tye");
    }
}

// ---------------------------------------------------------------------------
// Column interleave
// ---------------------------------------------------------------------------

void interleave_column_major_tensor(int8_t* output, const int8_t* input, const std::vector<size_t>& shape,
    QuantType quant, LayoutDetails details)
{
    MC_ASSERT_AT(is_supported(quant), 438, "");
    MC_ASSERT_AT(shape.size() == 2, 440, "Shape must be 2-D");

    size_t const num_rows = shape[0];
    size_t const num_cols = shape[1];
    int const elts_in_int32 = 32 / get_bits_in_quant_type(quant);
    int const tile_rows = details.tile_rows;
    int const interleave = details.interleave_factor;

    MC_ASSERT_AT(num_rows % static_cast<size_t>(elts_in_int32) == 0, 450,
        format_message("The number of rows must be a multiple of %d but the number of rows is %d.", elts_in_int32,
            static_cast<int>(num_rows)));
    // Tiles must be whole words and hold whole groups of columns; anything else
    // has no defined placement.
    MC_ASSERT_AT(tile_rows > 0 && tile_rows % elts_in_int32 == 0 && interleave > 0 && tile_rows % interleave == 0, 445,
        format_message("Invalid layout details for column interleave: tile_rows = %d, interleave_factor = %d",
            tile_rows, interleave));
    MC_ASSERT_AT(num_cols % static_cast<size_t>(tile_rows) == 0, 455,
        format_message("The number of columns must be a multiple of %d but the number of columns is %ld", tile_rows,
            static_cast<long>(num_cols)));
    // A partial last tile of a column has no place inside its column group.
    MC_ASSERT_AT(num_rows % static_cast<size_t>(tile_rows) == 0, 450,
        format_message("The number of rows must be a multiple of %d but the number of rows is %d.", tile_rows,
            static_cast<int>(num_rows)));

    size_t const words_per_col = num_rows / static_cast<size_t>(elts_in_int32);
    if (num_cols == 0 || words_per_col == 0)
    {
        return;
    }

    size_t const group = static_cast<size_t>(interleave);
    size_t const tile_bytes = static_cast<size_t>(tile_rows / elts_in_int32) * sizeof(uint32_t);
    size_t const col_bytes = words_per_col * sizeof(uint32_t);
    size_t const tiles_per_col = num_rows / static_cast<size_t>(tile_rows);
    // Inside a group of columns, tile t of every column in column order, then tile t + 1.
    auto place_tiles = [&](auto copy_tile) {
        int8_t* dst = output;
        for (size_t first_col = 0; first_col < num_cols; first_col += group)
        {
            const int8_t* group_src = input + first_col * col_bytes;
            for (size_t t = 0; t < tiles_per_col; ++t)
            {
                for (size_t c = 0; c < group; ++c)
                {
                    copy_tile(dst, group_src + c * col_bytes + t * tile_bytes);
                    dst += tile_bytes;
                }
            }
        }
    };
    // The tiles of the supported layouts (64 rows) are 64 bytes (Int8) or 32 bytes (PackedInt4).
    if (tile_bytes == 64)
    {
        place_tiles([](int8_t* d, const int8_t* s) { std::memcpy(d, s, 64); });
    }
    else if (tile_bytes == 32)
    {
        place_tiles([](int8_t* d, const int8_t* s) { std::memcpy(d, s, 32); });
    }
    else
    {
        place_tiles([tile_bytes](int8_t* d, const int8_t* s) { std::memcpy(d, s, tile_bytes); });
    }
}

// ---------------------------------------------------------------------------
// Bias and register relayout
// ---------------------------------------------------------------------------

namespace {

// Int8 word: q + 128 is q with its top bit flipped; [e0, e1, e2, e3] becomes [e0, e2, e1, e3].
inline uint32_t relayout_int8_word(uint32_t v)
{
    v ^= 0x80808080u;
    return (v & 0xFF0000FFu) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u);
}

// PackedInt4 word: q + 8 is q with bit 3 flipped. Nibbles [e0 .. e7] become
// [e0, e2, e4, e6, e1, e3, e5, e7]: the nibble index bits b2 b1 b0 turn into
// b0 b2 b1, done as two exchanges (b0 <-> b1, then the new b1 <-> b2).
inline uint32_t relayout_int4_word(uint32_t v)
{
    v ^= 0x88888888u;
    uint32_t t = ((v >> 4) ^ v) & 0x00F000F0u;
    v ^= t ^ (t << 4);
    t = ((v >> 8) ^ v) & 0x0000FF00u;
    return v ^ t ^ (t << 8);
}

#if defined(MARROW_PREPROCESS_SSE2)
inline __m128i relayout_int8_words(__m128i v)
{
    v = _mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x80808080u)));
    return _mm_or_si128(_mm_and_si128(v, _mm_set1_epi32(static_cast<int>(0xFF0000FFu))),
        _mm_or_si128(_mm_and_si128(_mm_slli_epi32(v, 8), _mm_set1_epi32(0x00FF0000)),
            _mm_and_si128(_mm_srli_epi32(v, 8), _mm_set1_epi32(0x0000FF00))));
}

inline __m128i relayout_int4_words(__m128i v)
{
    v = _mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x88888888u)));
    __m128i t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi32(v, 4), v), _mm_set1_epi32(0x00F000F0));
    v = _mm_xor_si128(v, _mm_xor_si128(t, _mm_slli_epi32(t, 4)));
    t = _mm_and_si128(_mm_xor_si128(_mm_srli_epi32(v, 8), v), _mm_set1_epi32(0x0000FF00));
    return _mm_xor_si128(v, _mm_xor_si128(t, _mm_slli_epi32(t, 8)));
}
#endif

#if defined(MARROW_PREPROCESS_AVX2)
// relayout_int8_word and relayout_int4_word on eight words.
template <QuantType quant>
MARROW_AVX2 void relayout_words_avx2(uint8_t* dst, const uint8_t* src, size_t num_words)
{
    for (size_t w = 0; w + 8 <= num_words; w += 8)
    {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * w));
        if (quant == QuantType::Int8)
        {
            __m256i const order = _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4,
                6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
            v = _mm256_shuffle_epi8(_mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x80))), order);
        }
        else
        {
            v = _mm256_xor_si256(v, _mm256_set1_epi8(static_cast<char>(0x88)));
            __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi32(v, 4), v), _mm256_set1_epi32(0x00F000F0));
            v = _mm256_xor_si256(v, _mm256_xor_si256(t, _mm256_slli_epi32(t, 4)));
            t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi32(v, 8), v), _mm256_set1_epi32(0x0000FF00));
            v = _mm256_xor_si256(v, _mm256_xor_si256(t, _mm256_slli_epi32(t, 8)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * w), v);
    }
}
#endif

// Relayouts num_words words of src into dst (which may be src).
template <QuantType quant>
void relayout_words(uint8_t* dst, const uint8_t* src, size_t num_words)
{
    size_t w = 0;
#if defined(MARROW_PREPROCESS_AVX2)
    if (use_avx2())
    {
        relayout_words_avx2<quant>(dst, src, num_words);
        w = num_words / 8 * 8;
    }
#endif
#if defined(MARROW_PREPROCESS_SSE2)
    for (; w + 4 <= num_words; w += 4)
    {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * w));
        __m128i const r = quant == QuantType::Int8 ? relayout_int8_words(v) : relayout_int4_words(v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * w), r);
    }
#endif
    for (; w < num_words; ++w)
    {
        uint32_t const v = load_u32(src + 4 * w);
        store_u32(dst + 4 * w, quant == QuantType::Int8 ? relayout_int8_word(v) : relayout_int4_word(v));
    }
}

// Whether the relayout accepts a buffer of element_count elements.
bool relayout_accepts(size_t element_count, QuantType quant)
{
    return quant == QuantType::Int8 ? element_count % 4 == 0 : (element_count / 2) % 4 == 0;
}

// The relayout of an accepted buffer from src into dst (which may be src).
void relayout(int8_t* dst, const int8_t* src, size_t element_count, QuantType quant)
{
    auto* d = reinterpret_cast<uint8_t*>(dst);
    auto const* s = reinterpret_cast<const uint8_t*>(src);
    if (quant == QuantType::Int8)
    {
        relayout_words<QuantType::Int8>(d, s, element_count / 4);
    }
    else
    {
        relayout_words<QuantType::PackedInt4>(d, s, element_count / 8);
    }
}

// The in-place step for either type. A size that is not whole words is refused
// after the bias has been applied (to the first num_bytes bytes).
void bias_and_relayout_inplace(int8_t* tensor, size_t element_count, QuantType quant, int line, const char* refusal)
{
    size_t const num_bytes = quant == QuantType::Int8 ? element_count : element_count / 2;
    if (num_bytes == 0)
    {
        return;
    }
    if (!relayout_accepts(element_count, quant))
    {
        auto* bytes = reinterpret_cast<uint8_t*>(tensor);
        uint8_t const flip = quant == QuantType::Int8 ? 0x80u : 0x88u;
        for (size_t i = 0; i < num_bytes; ++i)
        {
            bytes[i] = static_cast<uint8_t>(bytes[i] ^ flip);
        }
        throwRuntimeError(__FILE__, line, refusal);
    }
    relayout(tensor, tensor, element_count, quant);
}

} // namespace

void add_bias_and_interleave_int8s_inplace(int8_t* tensor, size_t element_count)
{
    bias_and_relayout_inplace(tensor, element_count, QuantType::Int8, 353,
        "Dimensions of int8 tensor must be a multiple of 4 for register relayout");
}

void add_bias_and_interleave_int4s_inplace(int8_t* tensor, size_t element_count)
{
    bias_and_relayout_inplace(tensor, element_count, QuantType::PackedInt4, 399,
        "Dimensions of int4 tensor must be a multiple of 8 for register relayout");
}

void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t element_count, QuantType quant)
{
    if (quant == QuantType::Int8)
    {
        add_bias_and_interleave_int8s_inplace(tensor, element_count);
    }
    else if (quant == QuantType::PackedInt4)
    {
        add_bias_and_interleave_int4s_inplace(tensor, element_count);
    }
    else
    {
        throwRuntimeError(__FILE__, 428, "Invalid quantization type for interleaving.");
    }
}

// ---------------------------------------------------------------------------
// Pipeline
// ---------------------------------------------------------------------------

namespace {

// Scratch memory of one call, aligned to cache lines so that the tiles of the
// transpose read and write whole lines. Every step writes all of its output
// before anything reads it, so the memory is not cleared.
constexpr std::align_val_t kScratchAlignment{64};

struct ScratchDelete
{
    void operator()(int8_t* p) const
    {
        ::operator delete[](p, kScratchAlignment);
    }
};

using ScratchBuffer = std::unique_ptr<int8_t[], ScratchDelete>;

ScratchBuffer scratch_buffer(size_t num_bytes)
{
    return ScratchBuffer(static_cast<int8_t*>(::operator new[](num_bytes, kScratchAlignment)));
}

// Runs the out-of-place steps that `details` asks for on a matrix of `shape`,
// ping-ponging between the two scratch buffers; the first step reads `input`
// directly. Returns the buffer holding the result, or null when no step applies.
int8_t* run_layout_steps(const int8_t* input, const std::vector<size_t>& shape, QuantType quant, int sm_version,
    const LayoutDetails& details, int8_t* ping, int8_t* pong)
{
    const int8_t* current = input;
    int8_t* result = nullptr;
    auto step = [&](auto&& run) {
        run(ping, current);
        current = result = ping;
        std::swap(ping, pong);
    };
    if (details.permute_b_rows)
    {
        step([&](int8_t* dst, const int8_t* src) {
            permute_B_rows_for_mixed_gemm(dst, src, shape, quant, static_cast<int64_t>(sm_version));
        });
    }
    if (details.weight_layout == LayoutDetails::WeightLayout::ColumnMajor)
    {
        step([&](int8_t* dst, const int8_t* src) { subbyte_transpose(dst, src, shape, quant); });
    }
    if (details.interleave_factor > 1)
    {
        step([&](int8_t* dst, const int8_t* src) { interleave_column_major_tensor(dst, src, shape, quant, details); });
    }
    return result;
}

bool has_layout_steps(const LayoutDetails& details)
{
    return details.permute_b_rows || details.weight_layout == LayoutDetails::WeightLayout::ColumnMajor
        || details.interleave_factor > 1;
}

bool overlap(const int8_t* a, const int8_t* b, size_t num_bytes)
{
    auto const x = reinterpret_cast<uintptr_t>(a);
    auto const y = reinterpret_cast<uintptr_t>(b);
    return x < y + num_bytes && y < x + num_bytes;
}

// Rows and bytes of the blocks of preprocess_in_blocks.
constexpr size_t kBlockRows = 512;
constexpr size_t kBlockBytes = size_t{256} << 10;

// In the column-interleaved layout, rows [k0, k0 + kb) of the column group g
// (columns g * I to g * I + I - 1; k0 and kb multiples of the tile rows) take
// the kb * I * bits / 8 bytes starting at byte (K * g + k0) * I * bits / 8, laid
// out exactly as that group of a kb-row matrix would be. So a matrix that no
// step refuses is preprocessed block by block: each block of rows and columns
// is gathered into a dense matrix, taken through all the steps in buffers that
// stay in cache, and its groups are copied to their places in the output. Every
// page of the input and of the output is then visited in long runs.
void preprocess_in_blocks(int8_t* output, const int8_t* input, size_t num_rows, size_t num_cols, QuantType quant,
    int sm_version, const LayoutDetails& details)
{
    size_t const bits = static_cast<size_t>(get_bits_in_quant_type(quant));
    size_t const tile = static_cast<size_t>(details.tile_rows);
    size_t const group = static_cast<size_t>(details.interleave_factor);
    size_t const block_rows = std::min(num_rows, kBlockRows);
    size_t const block_cols
        = std::min(num_cols, std::max<size_t>(1, kBlockBytes * 8 / bits / block_rows / tile) * tile);
    size_t const block_bytes = block_rows * block_cols * bits / 8;
    size_t const in_row_bytes = num_cols * bits / 8;

    // One allocation for the three buffers, so that the allocator can keep it for the next call.
    ScratchBuffer const scratch = scratch_buffer(3 * block_bytes);
    int8_t* const gathered = scratch.get();
    for (size_t k0 = 0; k0 < num_rows; k0 += block_rows)
    {
        size_t const rows = std::min(block_rows, num_rows - k0);
        for (size_t n0 = 0; n0 < num_cols; n0 += block_cols)
        {
            size_t const cols = std::min(block_cols, num_cols - n0);
            size_t const row_bytes = cols * bits / 8;
            for (size_t r = 0; r < rows; ++r)
            {
                std::memcpy(gathered + r * row_bytes, input + (k0 + r) * in_row_bytes + n0 * bits / 8, row_bytes);
            }
            int8_t* const current = run_layout_steps(
                gathered, {rows, cols}, quant, sm_version, details, gathered + block_bytes, gathered + 2 * block_bytes);
            relayout(current, current, rows * cols, quant);
            size_t const chunk = rows * group * bits / 8;
            for (size_t g = 0; g < cols / group; ++g)
            {
                std::memcpy(output + (num_rows * (n0 / group + g) + k0) * group * bits / 8, current + g * chunk, chunk);
            }
        }
    }
}

} // namespace

void preprocess_weights_for_mixed_gemm(
    int8_t* output, const int8_t* input, const std::vector<size_t>& shape, QuantType quant, int sm_version)
{
    LayoutDetails const details = getLayoutDetailsForTransform(quant, sm_version);
    MC_ASSERT_AT(shape.size() == 2, 503, "Shape must be 2-D");

    size_t const num_rows = shape[0];
    size_t const num_cols = shape[1];
    size_t const num_elts = num_rows * num_cols;
    size_t const num_bytes = num_elts * static_cast<size_t>(get_bits_in_quant_type(quant)) / 8;

    // With whole tiles of rows and whole tiles of columns no step refuses the
    // shape (for the SM 75-89 layouts, whose tests come down to these two), so
    // the matrix can go through the steps block by block, unless the output
    // overlaps the input that later blocks still read.
    bool const interleaved = details.permute_b_rows && details.interleave_factor > 1
        && details.weight_layout == LayoutDetails::WeightLayout::ColumnMajor;
    size_t const tile_rows = static_cast<size_t>(details.tile_rows);
    if (interleaved && num_bytes != 0 && num_rows % tile_rows == 0 && num_cols % tile_rows == 0
        && !overlap(output, input, num_bytes))
    {
        preprocess_in_blocks(output, input, num_rows, num_cols, quant, sm_version, details);
        return;
    }

    ScratchBuffer scratch;
    int8_t* current = nullptr;
    if (has_layout_steps(details))
    {
        if (num_bytes != 0)
        {
            scratch = scratch_buffer(2 * num_bytes);
        }
        current = run_layout_steps(input, shape, quant, sm_version, details, scratch.get(), scratch.get() + num_bytes);
    }

    // The bias and register relayout is the last step; when it accepts the size
    // it writes the output directly. Otherwise it runs (and refuses) in place
    // on scratch, which leaves the output untouched.
    if (relayout_accepts(num_elts, quant))
    {
        relayout(output, current != nullptr ? current : input, num_elts, quant);
        return;
    }
    if (current == nullptr)
    {
        scratch = scratch_buffer(num_bytes);
        current = scratch.get();
        std::memcpy(current, input, num_bytes);
    }
    add_bias_and_interleave_quantized_tensor_inplace(current, num_elts, quant);
    std::memcpy(output, current, num_bytes);
}

void preprocess_weights(int8_t* output, const int8_t* input, size_t rows, size_t cols, bool is_int4, int sm_version)
{
    std::vector<size_t> const shape{rows, cols};
    QuantType const quant = is_int4 ? QuantType::PackedInt4 : QuantType::Int8;
    preprocess_weights_for_mixed_gemm(output, input, shape, quant, sm_version);
}

// ---------------------------------------------------------------------------
// Symmetric per-column quantizer
// ---------------------------------------------------------------------------

namespace {

inline float to_float(float x)
{
    return x;
}

// Exact half to single conversion. The exponent and mantissa are shifted into
// place and rebiased with integer additions; a half subnormal (exponent 0) is
// rebuilt as 2^-14 + m * 2^-24 and 2^-14 subtracted again, which is exact and
// keeps subnormal floats (slow on many CPUs) out of the arithmetic; infinities
// and NaNs get the all-ones exponent.
constexpr uint32_t kHalfExponentBits = 0x7C00u << 13;
constexpr uint32_t kRebias = (127u - 15u) << 23;
constexpr uint32_t kTwoToMinus14 = 113u << 23;

inline float to_float(__half x)
{
    uint16_t h;
    std::memcpy(&h, &x, sizeof(h));
    uint32_t bits = (static_cast<uint32_t>(h) & 0x7FFFu) << 13;
    uint32_t const exponent = bits & kHalfExponentBits;
    bits += kRebias;
    bits += exponent == kHalfExponentBits ? kRebias : 0u;
    bits += exponent == 0 ? 1u << 23 : 0u;
    float const f = bits_float(bits) - (exponent == 0 ? bits_float(kTwoToMinus14) : 0.0f);
    return bits_float(float_bits(f) | ((static_cast<uint32_t>(h) & 0x8000u) << 16));
}

template <typename T>
inline T from_float(float x);

template <>
inline float from_float<float>(float x)
{
    return x;
}

template <>
inline __half from_float<__half>(float x)
{
    return __float2half_rn(x);
}

// Largest float below 1/2. z + copysign(kJustBelowHalf, z), truncated, is z
// rounded half away from zero for every float z: the sum rounds up to the next
// integer exactly when z lies at or beyond the half-way point (checked for all
// floats of magnitude below 2^24; larger ones are integers already).
constexpr float kJustBelowHalf = 0.49999997f;

// Rounds z (|z| below 2^31) half away from zero and returns the integer.
inline int32_t round_half_away(float z)
{
    return static_cast<int32_t>(z + std::copysign(kJustBelowHalf, z));
}

// round(z) clamped to [-128, 127]; NaN gives 127.
inline int8_t quantize_int8(float z)
{
    // Rounding is monotonic, so narrowing first changes nothing but keeps the
    // integer conversion in range. NaN fails the first test and becomes 128.
    z = z < 128.0f ? z : 128.0f;
    z = z > -129.0f ? z : -129.0f;
    int32_t q = round_half_away(z);
    q = q < 127 ? q : 127;
    q = q > -128 ? q : -128;
    return static_cast<int8_t>(q);
}

// round(z) as a 32-bit integer (NaN and values beyond the range giving the
// integer minimum), clamped to [-8, 7]; returned as the nibble's bit pattern.
inline uint32_t quantize_int4(float z)
{
    // Clamping to the integers -8 and 7 before the monotonic rounding is the
    // same as after it. NaN fails the first test and becomes -8, as do values
    // from 2^31 up, whose integer conversion gives the minimum.
    bool const too_large = z >= 2147483648.0f;
    z = z > -8.0f ? z : -8.0f;
    z = z < 7.0f ? z : 7.0f;
    int32_t const q = too_large ? -8 : round_half_away(z);
    return static_cast<uint32_t>(q) & 0xFu;
}

// Raises maxima[j] to the largest |w| of the columns [col_begin, num_cols); a
// NaN weight leaves its column's maximum unchanged.
template <typename WeightType>
void column_maxima_scalar(float* maxima, const WeightType* weights, size_t num_rows, size_t num_cols, size_t col_begin)
{
    for (size_t r = 0; r < num_rows; ++r)
    {
        const WeightType* row = weights + r * num_cols;
        for (size_t j = col_begin; j < num_cols; ++j)
        {
            float const a = std::fabs(to_float(row[j]));
            maxima[j] = a > maxima[j] ? a : maxima[j];
        }
    }
}

// Codes of columns [col_begin, num_cols) of one row.
template <typename WeightType>
void quantize_row_scalar(
    uint8_t* out, const float* col_scales, const WeightType* row, size_t num_cols, size_t col_begin, QuantType quant)
{
    if (quant == QuantType::Int8)
    {
        for (size_t j = col_begin; j < num_cols; ++j)
        {
            out[j] = static_cast<uint8_t>(quantize_int8(to_float(row[j]) / col_scales[j]));
        }
        return;
    }
    for (size_t j = col_begin; j < num_cols; j += 2)
    {
        uint32_t const lo = quantize_int4(to_float(row[j]) / col_scales[j]);
        uint32_t const hi = quantize_int4(to_float(row[j + 1]) / col_scales[j + 1]);
        out[j / 2] = static_cast<uint8_t>(lo | (hi << 4));
    }
}

#if defined(MARROW_PREPROCESS_AVX2)
// The same with 8-lane vectors; the arithmetic is that of the scalar code lane by lane.

MARROW_AVX2 inline __m256 load8(const float* p)
{
    return _mm256_loadu_ps(p);
}

MARROW_AVX2 inline __m256 load8(const __half* p)
{
    // Exact, including subnormals, infinities and NaNs.
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// round_half_away for eight lanes.
MARROW_AVX2 inline __m256i round_half_away8(__m256 z)
{
    __m256 const sign = _mm256_and_ps(z, _mm256_set1_ps(-0.0f));
    return _mm256_cvttps_epi32(_mm256_add_ps(z, _mm256_or_ps(sign, _mm256_set1_ps(kJustBelowHalf))));
}

// quantize_int8 before the final clamp, which the saturating packs do: lanes in [-129, 128].
MARROW_AVX2 inline __m256i codes_int8(__m256 z)
{
    // _mm256_min_ps returns its second operand for NaN.
    z = _mm256_max_ps(_mm256_min_ps(z, _mm256_set1_ps(128.0f)), _mm256_set1_ps(-129.0f));
    return round_half_away8(z);
}

// quantize_int4 as signed values in [-8, 7].
MARROW_AVX2 inline __m256i codes_int4(__m256 z)
{
    __m256i const too_large = _mm256_castps_si256(_mm256_cmp_ps(z, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ));
    // _mm256_max_ps returns its second operand for NaN.
    z = _mm256_min_ps(_mm256_max_ps(z, _mm256_set1_ps(-8.0f)), _mm256_set1_ps(7.0f));
    return _mm256_blendv_epi8(round_half_away8(z), _mm256_set1_epi32(-8), too_large);
}

// Four vectors of 32-bit lanes (columns 0-7, 8-15, 16-23, 24-31) to 32
// saturated signed bytes in column order.
MARROW_AVX2 inline __m256i pack32(__m256i a, __m256i b, __m256i c, __m256i d)
{
    __m256i const bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <typename WeightType>
MARROW_AVX2 void column_maxima_avx2(float* maxima, const WeightType* weights, size_t num_rows, size_t num_cols)
{
    __m256 const magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    size_t const vector_cols = num_cols / 8 * 8;
    for (size_t r = 0; r < num_rows; ++r)
    {
        const WeightType* row = weights + r * num_cols;
        for (size_t j = 0; j < vector_cols; j += 8)
        {
            // _mm256_max_ps(a, m) is a > m ? a : m.
            __m256 const a = _mm256_and_ps(load8(row + j), magnitude);
            _mm256_storeu_ps(maxima + j, _mm256_max_ps(a, _mm256_loadu_ps(maxima + j)));
        }
    }
    column_maxima_scalar(maxima, weights, num_rows, num_cols, vector_cols);
}

template <typename WeightType>
MARROW_AVX2 void quantize_rows_avx2(uint8_t* quantized, const float* col_scales, const WeightType* weights,
    size_t num_rows, size_t num_cols, QuantType quant)
{
    size_t const vector_cols = num_cols / 32 * 32;
    size_t const row_bytes = quant == QuantType::Int8 ? num_cols : num_cols / 2;
    for (size_t r = 0; r < num_rows; ++r)
    {
        const WeightType* row = weights + r * num_cols;
        uint8_t* out = quantized + r * row_bytes;
        for (size_t j = 0; j < vector_cols; j += 32)
        {
            __m256 z[4];
            for (int k = 0; k < 4; ++k)
            {
                z[k] = _mm256_div_ps(load8(row + j + 8 * k), _mm256_loadu_ps(col_scales + j + 8 * k));
            }
            if (quant == QuantType::Int8)
            {
                __m256i const codes = pack32(codes_int8(z[0]), codes_int8(z[1]), codes_int8(z[2]), codes_int8(z[3]));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + j), codes);
            }
            else
            {
                // 16-bit lane k: the codes of columns 2k (low byte) and 2k + 1 (high byte).
                __m256i const pairs = pack32(codes_int4(z[0]), codes_int4(z[1]), codes_int4(z[2]), codes_int4(z[3]));
                __m256i const nibbles = _mm256_maddubs_epi16(
                    _mm256_and_si256(pairs, _mm256_set1_epi8(0x0F)), _mm256_set1_epi16(0x1001)); // low + 16 * high
                __m256i const packed
                    = _mm256_permute4x64_epi64(_mm256_packus_epi16(nibbles, _mm256_setzero_si256()), 0x08);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j / 2), _mm256_castsi256_si128(packed));
            }
        }
        quantize_row_scalar(out, col_scales, row, num_cols, vector_cols, quant);
    }
}
#endif

template <typename WeightType>
void column_maxima(float* maxima, const WeightType* weights, size_t num_rows, size_t num_cols)
{
    std::fill(maxima, maxima + num_cols, 0.0f);
#if defined(MARROW_PREPROCESS_AVX2)
    if (use_avx2())
    {
        column_maxima_avx2(maxima, weights, num_rows, num_cols);
        return;
    }
#endif
    column_maxima_scalar(maxima, weights, num_rows, num_cols, 0);
}

// Row-major codes of one matrix; every weight is divided by the exact
// single-precision scale of its column.
template <typename WeightType>
void quantize_rows(int8_t* quantized, const float* col_scales, const WeightType* weights, size_t num_rows,
    size_t num_cols, QuantType quant)
{
    auto* out = reinterpret_cast<uint8_t*>(quantized);
#if defined(MARROW_PREPROCESS_AVX2)
    if (use_avx2())
    {
        quantize_rows_avx2(out, col_scales, weights, num_rows, num_cols, quant);
        return;
    }
#endif
    size_t const row_bytes = quant == QuantType::Int8 ? num_cols : num_cols / 2;
    for (size_t r = 0; r < num_rows; ++r)
    {
        quantize_row_scalar(out + r * row_bytes, col_scales, weights + r * num_cols, num_cols, 0, quant);
    }
}

} // namespace

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed, int8_t* unprocessed, ComputeType* scales, const WeightType* weights,
    const std::vector<size_t>& shape, QuantType quant)
{
    // Packed rows hold whole bytes: an odd column count would leave the last
    // column without a nibble and the matrix shorter than its preprocessing reads.
    // It is refused first, since one column packs into no bytes at all, whose
    // buffers may well be null.
    bool const has_rank = shape.size() == 2 || shape.size() == 3;
    MC_ASSERT_AT(quant != QuantType::PackedInt4 || !has_rank || shape.back() % 2 == 0, 672,
        format_message("The number of columns must be even for packed int4 quantization but the number of columns "
                       "is %ld",
            static_cast<long>(shape.back())));
    MC_ASSERT_AT(processed != nullptr, 590, "Processed quantized tensor is NULL");
    MC_ASSERT_AT(scales != nullptr, 591, "Scale output pointer is NULL");
    MC_ASSERT_AT(weights != nullptr, 592, "Input weight pointer is NULL");
    MC_ASSERT_AT(has_rank, 594, "Shape must be 2-D or 3-D");
    size_t const num_matrices = shape.size() == 2 ? 1 : shape[0];
    size_t const num_rows = shape.size() == 2 ? shape[0] : shape[1];
    size_t const num_cols = shape.size() == 2 ? shape[1] : shape[2];
    MC_ASSERT_AT(is_supported(quant), 671, "Unsupported quantization type");

    size_t const bits = static_cast<size_t>(get_bits_in_quant_type(quant));
    size_t const bytes_per_row = num_cols * bits / 8;
    size_t const elts_per_matrix = num_rows * num_cols;
    size_t const bytes_per_matrix = num_rows * bytes_per_row;

    // Without a caller buffer the quantized matrices go to an internal one; every
    // byte of it is written below before the preprocessing reads it.
    ScratchBuffer internal;
    int8_t* plain = unprocessed;
    if (plain == nullptr && num_matrices * bytes_per_matrix != 0)
    {
        internal = scratch_buffer(num_matrices * bytes_per_matrix);
        plain = internal.get();
    }

    // Column maxima, then the column scales, reused for every matrix.
    std::vector<float> column_values(num_cols);
    float const range = quant == QuantType::Int8 ? 1.0f / 128.0f : 1.0f / 8.0f;

    for (size_t e = 0; e < num_matrices; ++e)
    {
        const WeightType* w = weights + e * elts_per_matrix;
        int8_t* q = plain + e * bytes_per_matrix;
        ComputeType* s = scales + e * num_cols;
        float* col = column_values.data();

        column_maxima(col, w, num_rows, num_cols);
        for (size_t j = 0; j < num_cols; ++j)
        {
            col[j] = col[j] * range;
            s[j] = from_float<ComputeType>(col[j]);
        }
        quantize_rows(q, col, w, num_rows, num_cols, quant);
    }

    int const sm_version = current_sm_version();
    preprocess_weights_for_mixed_gemm(processed, plain, shape, quant, sm_version);
}

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed, ComputeType* scales, const WeightType* weights,
    const std::vector<size_t>& shape, QuantType quant)
{
    symmetric_quantize<ComputeType, WeightType>(processed, nullptr, scales, weights, shape, quant);
}

template void symmetric_quantize<__half, __half>(
    int8_t*, int8_t*, __half*, const __half*, const std::vector<size_t>&, QuantType);
template void symmetric_quantize<float, float>(
    int8_t*, int8_t*, float*, const float*, const std::vector<size_t>&, QuantType);
template void symmetric_quantize<__half, float>(
    int8_t*, int8_t*, __half*, const float*, const std::vector<size_t>&, QuantType);

template void symmetric_quantize<__half, __half>(int8_t*, __half*, const __half*, const std::vector<size_t>&, QuantType);
template void symmetric_quantize<float, float>(int8_t*, float*, const float*, const std::vector<size_t>&, QuantType);
template void symmetric_quantize<__half, float>(int8_t*, __half*, const float*, const std::vector<size_t>&, QuantType);

} // namespace marrowcore
