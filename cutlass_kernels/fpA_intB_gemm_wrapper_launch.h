#pragma once

// The GEMM operators below the framework: half-precision activations times
// preprocessed 8-bit weights over device addresses, routed to the batched GEMV
// or to the mixed-type GEMM. Torch-free, so it is tested on the simulated device.

#include "batched_gemv/common.h"

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

namespace marrowcore {

// Which kernels compute a product.
enum class W8A16Route : int32_t
{
    BatchedGemv = 0, // one to four activation rows (the launcher refuses any other count)
    MixedGemm = 1,   // the mixed-type GEMM, its configuration chosen per call
};

// The route of w8_a16_gemm for m activation rows: the GEMM above four rows,
// otherwise the batched GEMV (which refuses m <= 0).
constexpr W8A16Route w8_a16_gemm_route(int64_t m)
{
    return m > 4 ? W8A16Route::MixedGemm : W8A16Route::BatchedGemv;
}

// output[m x n] = input[m x k] x weight[k x n], each weight value times the
// scale of its column. Dense rows on the device; the weight in the layout for
// the current device's architecture.
struct W8A16Gemm
{
    const __half* input;
    const uint8_t* weight;
    const __half* scale; // n values
    __half* output;
    int32_t m;
    int32_t n;
    int32_t k;
};

// The batched-GEMV record of a product: 8-bit weights, one scale per column, no
// zeros, bias or activation scales, identity activation, half-precision input.
larkspire::kernels::WeightOnlyParams w8_a16_gemv_params(const W8A16Gemm& gemm);

// Queues the product on `stream` along `route` and returns without waiting. The
// GEMM passes no split-K workspace. Throws what the GEMV launcher or the GEMM
// throws, before anything is launched when they refuse the problem.
void run_w8_a16_gemm(const W8A16Gemm& gemm, W8A16Route route, cudaStream_t stream);

} // namespace marrowcore
