// The GEMM operators' bodies: checks and plan, then the input's device made
// current, the output allocated and the product queued on the current stream.

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include <c10/cuda/CUDAGuard.h>
#include <c10/cuda/CUDAStream.h>
#include <torch/csrc/autograd/generated/variable_factories.h>

at::Tensor w8_a16_gemm_forward_cuda(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale)
{
    // Runs first because it reads only metadata and may throw: a refused call has then neither
    // switched devices nor allocated anything.
    marrowcore::W8A16GemmPlan const plan = marrowcore::plan_w8_a16_gemm(input, weight, scale);
    // Must come before the stream lookup, because getCurrentCUDAStream answers for the current
    // device. The guard restores the caller's device on return or throw.
    c10::cuda::CUDAGuard const device_guard(input.device());
    at::Tensor output
        = torch::empty(plan.output_shape, at::TensorOptions().dtype(input.scalar_type()).device(input.device()));
    cudaStream_t const stream = c10::cuda::getCurrentCUDAStream().stream();
    marrowcore::run_w8_a16_gemm(
        marrowcore::w8_a16_gemm_operands(input, weight, scale, output, plan), plan.route, stream);
    // The product may still be running at this point. Work queued later on the same stream sees it
    // finished; work on another stream has to synchronize first.
    return output;
}

at::Tensor w8_a16_gemm_forward_cuda_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    at::Tensor& output, int64_t m, int64_t n, int64_t k)
{
    marrowcore::W8A16GemmPlan const plan = marrowcore::plan_w8_a16_gemm_(input, weight, scale, output, m, n, k);
    c10::cuda::CUDAGuard const device_guard(input.device());
    cudaStream_t const stream = c10::cuda::getCurrentCUDAStream().stream();
    marrowcore::run_w8_a16_gemm(
        marrowcore::w8_a16_gemm_operands(input, weight, scale, output, plan), plan.route, stream);
    // This is the caller's own tensor, not a new allocation.
    return output;
}
