/*
 * Turns one product description into a call of either kernel family. The batched GEMV gets a
 * filled parameter record, the mixed-type GEMM plain arguments. run_w8_a16_gemm goes by the route
 * alone and does not look at m, so the caller must pass a route that fits the row count.
 */
#include "cutlass_kernels/fpA_intB_gemm_wrapper_launch.h"

#include "batched_gemv/kernelLauncher.h"

#include "cutlass/numeric_types.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"

namespace marrowcore {

namespace {

void run_mixed_gemm(const W8A16Gemm& gemm, cudaStream_t stream)
{
    // The casts only rename the element type: both half types are 16-bit floats with the same
    // bits, so no value is converted.
    gemm_fp16_int(reinterpret_cast<const cutlass::half_t*>(gemm.input), gemm.weight,
        reinterpret_cast<const cutlass::half_t*>(gemm.scale), reinterpret_cast<cutlass::half_t*>(gemm.output), gemm.m,
        gemm.n, gemm.k, nullptr, 0, stream);
}

} // namespace

larkspire::kernels::WeightOnlyParams w8_a16_gemv_params(const W8A16Gemm& gemm)
{
    namespace lk = larkspire::kernels;
    lk::WeightOnlyParams params{};
    params.weight = gemm.weight;
    params.scales = gemm.scale;
    params.zeros = nullptr;
    params.input = gemm.input;
    params.input_scales = nullptr;
    params.bias = nullptr;
    params.output = gemm.output;
    params.m = gemm.m;
    params.n = gemm.n;
    params.k = gemm.k;
    // Zero goes with the per-channel scale kind below: one row of scales serves all k weight rows.
    params.group_size = 0;
    params.weight_width = static_cast<int32_t>(lk::WeightOnlyQuantType::EightBit);
    params.scale_kind = static_cast<int32_t>(lk::WeightOnlyScaleKind::PerChannel);
    params.activation = static_cast<int32_t>(lk::WeightOnlyActivationKind::Identity);
    params.input_type = static_cast<int32_t>(lk::WeightOnlyInputType::Float16);
    return params;
}

void run_w8_a16_gemm(const W8A16Gemm& gemm, W8A16Route route, cudaStream_t stream)
{
    if (route == W8A16Route::MixedGemm)
    {
        run_mixed_gemm(gemm, stream);
        return;
    }
    larkspire::kernels::weight_only_batched_gemv_launcher(w8_a16_gemv_params(gemm), stream);
}

} // namespace marrowcore
