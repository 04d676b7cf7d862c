/*
 * Fills one argument block for a GEMM that reads A, the weights, the scales, a bias and a
 * residual, then passes it to mixed_gemm_detail::admit_and_launch. The template arguments fix the
 * kernel type, while pointers and sizes arrive at run time. The depth rule is tested after the
 * block is filled but before the launch, so a refused k never reaches the kernel.
 */
#pragma once

// Definition of the residual-fused GEMM leaf launcher. Included only by the
// units that instantiate leaves; callers include
// fpA_intB_gemm_residual_launcher.h.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

#include "cutlass/cutlass.h"
#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adapter.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast_traits.h"

#include <stdexcept>
#include <type_traits>

namespace marrowcore {

template <typename T, typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape,
    typename ResidualOutputOp, int Stages>
void dispatch_gemm_residual(const T* A, const WeightType* B, const T* scales, const T* bias, const T* residual, T* C,
    int m, int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    using GemmKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<T, WeightType, arch,
        ThreadblockShape, WarpShape, ResidualOutputOp, Stages>::GemmKernel;
    using Gemm = cutlass::gemm::device::GemmFpAIntBAdapter<GemmKernel>;
    using ElementB = typename GemmKernel::ElementB;
    using EpilogueOp = typename GemmKernel::EpilogueOutputOp;

    // Volta weights are row-major and its kernels take any k.
    bool constexpr kVolta = std::is_same<arch, cutlass::arch::Sm70>::value;
    (void) workspace_size;

    typename Gemm::Arguments args;
    args.mode = cutlass::gemm::GemmUniversalMode::kGemm;
    args.problem_size = cutlass::gemm::GemmCoord(m, n, k);
    args.batch_count = 1;
    args.epilogue_params = typename EpilogueOp::Params(1.0f, 1.0f);
    args.a_ptr = A;
    args.b_ptr = reinterpret_cast<ElementB const*>(B);
    args.scale_ptr = scales;
    // The residual takes the kernel's C operand and the result goes to D, so the bias needs its
    // own pointer below.
    args.c_ptr = residual;
    args.d_ptr = C;
    args.bias_ptr = bias;
    args.tensor_ptr = nullptr;
    args.a_batch_stride = 0;
    args.b_batch_stride = 0;
    args.c_batch_stride = 0;
    args.batch_stride_D = 0;
    args.bias_batch_stride = 0;
    args.tensor_batch_stride = 0;
    // A is read as dense rows of k values. For the weights, k = 512 with an interleave of 4 would
    // give ldb = 2048 outside Volta, and n on Volta.
    args.lda = k;
    // The column-major view of interleaved weight columns is interleave * k rows deep.
    args.ldb = kVolta ? n : k * GemmKernel::kInterleave;
    args.ldc = n;
    args.ldd = n;
    args.ldr = 0;
    args.ldt = 0;
    args.second_epilogue_params = typename EpilogueOp::Params(1.0f, 1.0f);
    args.a_gather_indices = nullptr;
    args.b_gather_indices = nullptr;
    args.d_scatter_indices = nullptr;

    // With a threadblock depth of 64, k = 128 passes and k = 100 throws.
    if (!kVolta && k % ThreadblockShape::kK != 0)
    {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    mixed_gemm_detail::admit_and_launch<Gemm>(args, workspace, stream);
}

} // namespace marrowcore
