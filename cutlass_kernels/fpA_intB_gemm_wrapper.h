#pragma once

// The operator bodies of the extension, which the registration binds and which
// can also be called directly, and the GEMM operators' argument checks.

#include "cutlass_kernels/fpA_intB_gemm_wrapper_launch.h"

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <cstdint>
#include <vector>

// w8_a16_gemm: input [M, K] or [B, S, K] (M = B * S) half precision, weight the
// preprocessed 8-bit [K, N], scale N half values, all on one CUDA device.
// Returns a new [M, N] or [B, S, N] tensor, computed on the device's current
// stream: up to four rows by the batched GEMV, more by the mixed-type GEMM.
at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// w8_a16_gemm_: output = input[m x k] x weight[k x n] by the mixed-type GEMM,
// whatever m is; returns output.
at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    at::Tensor& output, int64_t m, int64_t n, int64_t k);

// preprocess_weights: the quantized host weight [K, N] or [E, K, N] (int8 or
// uint8 bytes; with is_int4 each byte holds two 4-bit weights, so N counts
// bytes) rearranged for the current device's architecture, every matrix of a
// stack on its own (a stack of none is refused for the shapes one matrix would
// be). Same shape and element type as origin_weight.
at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4);

// quant_weights: per-column symmetric quantization of a half or float host
// weight [K, N] or [E, K, N] to int8 (quant_type torch::kChar) or packed int4
// (torch::kQUInt4x2). Returns [processed, scales], or [unprocessed, processed,
// scales] when return_unprocessed_quantized_tensor is true.
std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(
    const at::Tensor& origin_weight, c10::ScalarType quant_type, bool return_unprocessed_quantized_tensor);

// Bytes of split-K workspace for an m x n GEMM: 28 per 32 x 128 output tile,
// saturated at the range of int.
int getWorkspaceSize(int m, int n, int k);

namespace marrowcore {

// What a GEMM operator call computes, taken from its arguments' metadata.
struct W8A16GemmPlan
{
    int32_t m = 0;
    int32_t n = 0;
    int32_t k = 0;
    std::vector<int64_t> output_shape; // w8_a16_gemm only
    W8A16Route route = W8A16Route::BatchedGemv;
};

// The argument checks of w8_a16_gemm, then its sizes, output shape and route.
// Reads only metadata; throws the framework's check failure.
W8A16GemmPlan plan_w8_a16_gemm(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale);

// The argument checks of w8_a16_gemm_ (devices, element types, contiguity, the
// sizes' range, every buffer at least as large as the sizes need and an output
// that overlaps none of input, weight and scale), then its plan: the caller's
// sizes, always the mixed-type GEMM.
W8A16GemmPlan plan_w8_a16_gemm_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    const at::Tensor& output, int64_t m, int64_t n, int64_t k);

// The data addresses of a call's tensors with the plan's sizes.
W8A16Gemm w8_a16_gemm_operands(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    const at::Tensor& output, const W8A16GemmPlan& plan);

} // namespace marrowcore
