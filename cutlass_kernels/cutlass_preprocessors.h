#pragma once

// Host-side weight quantization and the rearrangement of quantized weights into
// the byte layout that the GPU kernels of the library read.
//
// Quantized input: K rows by N columns, row-major (K is the reduction dimension,
// N the output columns). Element (k, n) is byte k*N + n for Int8; for PackedInt4
// it lies in byte (k*N + n) / 2, in the low nibble when k*N + n is even.
//
// Preprocessed output (same byte count) for SM 75-89, written as the element
// index i of (k, n) in storage order (byte index for Int8, nibble index for
// PackedInt4, even nibble = low nibble), with t = k mod 64:
//   Int8:       2K*(n/2) + 128*(k/64) + 64*(n%2) + 16*(t/16) + 2*(t%8) + (t%16)/8
//   PackedInt4: 4K*(n/4) + 256*(k/64) + 64*(n%4) + 32*(t/32) + 4*(t%8) + (t%32)/8
// For SM 70-74 the matrix stays row-major and only the elements inside each
// 32-bit word are reordered (f = k*N + n):
//   Int8:       4*(f/4) + 2*(f%2) + (f%4)/2
//   PackedInt4: 8*(f/8) + 4*(f%2) + (f%8)/2
// Every stored element is biased to an unsigned value: q + 128 (Int8 byte) or
// q + 8 (PackedInt4 nibble).

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowcore {

// Quantized element kind.
enum class QuantType : int32_t
{
    Int8 = 0,       // one signed 8-bit value per byte
    PackedInt4 = 1, // two signed 4-bit values per byte, the even element in the low nibble
};

// 8 for Int8, 4 for PackedInt4, -1 for any other value.
int get_bits_in_quant_type(QuantType quant);

// The weight layout one GPU generation expects.
struct LayoutDetails
{
    enum class WeightLayout : int32_t
    {
        RowMajor = 1,    // K x N row-major
        ColumnMajor = 2, // transposed to N x K
    };

    WeightLayout weight_layout = WeightLayout::RowMajor;
    int32_t tile_rows = 1;         // rows of K in one interleaved tile of a column
    int32_t interleave_factor = 1; // columns interleaved into one group (1: none)
    bool permute_b_rows = false;   // rows are permuted for the tensor-core operand loads
};

// Layout for an SM version (10 * major + minor); refuses SM versions outside 70-89
// and unknown quantization types.
LayoutDetails getLayoutDetailsForTransform(QuantType quant, int sm_version);

// Row permutation inside groups of 16 (Int8) or 32 (PackedInt4) rows. `quant`
// must be Int8 or PackedInt4 and `shape` must be {K, N}; the buffers must not overlap.
void permute_B_rows_for_mixed_gemm(int8_t* output, const int8_t* input, const std::vector<size_t>& shape,
    QuantType quant, int64_t sm_version);

// Element-exact transpose of a K x N matrix (shape {K, N}) into N x K, bytes or
// nibbles. The buffers must not overlap.
template <QuantType quant_type>
void subbyte_transpose_impl(int8_t* output, const int8_t* input, const std::vector<size_t>& shape);

void subbyte_transpose(int8_t* output, const int8_t* input, const std::vector<size_t>& shape, QuantType quant);

// Interleaves groups of `details.interleave_factor` columns of a column-major
// matrix (shape {K, N}: K elements per column, N columns) tile by tile, in tiles
// of `details.tile_rows` elements. The buffers must not overlap.
void interleave_column_major_tensor(int8_t* output, const int8_t* input, const std::vector<size_t>& shape,
    QuantType quant, LayoutDetails details);

// In place: biases every element to unsigned and moves the even elements of
// every 32-bit word to its lower half and the odd ones to its upper half.
void add_bias_and_interleave_int8s_inplace(int8_t* tensor, size_t element_count);
void add_bias_and_interleave_int4s_inplace(int8_t* tensor, size_t element_count);
void add_bias_and_interleave_quantized_tensor_inplace(int8_t* tensor, size_t element_count, QuantType quant);

// Rearranges a quantized K x N matrix (shape {K, N}) into the kernel layout of
// `sm_version`. Reads K*N*bits/8 bytes of `input` and writes as many to `output`,
// only once every step has succeeded; `output` may be `input`.
void preprocess_weights_for_mixed_gemm(
    int8_t* output, const int8_t* input, const std::vector<size_t>& shape, QuantType quant, int sm_version);

void preprocess_weights(int8_t* output, const int8_t* input, size_t rows, size_t cols, bool is_int4, int sm_version);

// Symmetric per-column quantization of `weights` (shape {rows, cols} or
// {E, rows, cols}) with one scale per column (max |w| / 128 or / 8), then the
// preprocessing of the quantized matrix for the current device. `unprocessed`
// (optional) receives the plain row-major quantized matrices.
// Instances: (ComputeType, WeightType) = (__half, __half), (float, float), (__half, float).
template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed, int8_t* unprocessed, ComputeType* scales, const WeightType* weights,
    const std::vector<size_t>& shape, QuantType quant);

template <typename ComputeType, typename WeightType>
void symmetric_quantize(int8_t* processed, ComputeType* scales, const WeightType* weights,
    const std::vector<size_t>& shape, QuantType quant);

} // namespace marrowcore
