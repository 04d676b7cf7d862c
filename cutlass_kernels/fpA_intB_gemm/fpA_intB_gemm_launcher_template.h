#pragma once

// Definition of the mixed-type GEMM launcher. Included only by the units that
// instantiate kernels; callers include fpA_intB_gemm_launcher.h.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace.h"

#include "cutlass/cutlass.h"
#include "cutlass_extensions/compute_occupancy.h"
#include "cutlass_extensions/gemm/device/gemm_fpA_intB_adapter.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace marrowcore {
namespace mixed_gemm_detail {

[[noreturn]] inline void throw_launcher_error(char const* detail, cutlass::Status status)
{
    throw std::runtime_error(
        std::string("[MC Error][fpA_intB Runner] ") + detail + cutlass::cutlassGetStatusString(status));
}

constexpr char const* kParamsDetail = "fpA_intB cutlass kernel will fail for params. Error: ";

// The device adapter's admission test of an argument record, then, when the
// problem has any output, the parameter block and the launch on stream. Every
// refusal throws its text; nothing is queued before the preparation.
template <typename Gemm>
void admit_and_launch(typename Gemm::Arguments const& args, void* workspace, cudaStream_t stream)
{
    cutlass::Status status = Gemm::can_implement(args);
    if (status != cutlass::Status::kSuccess)
    {
        throw_launcher_error(kParamsDetail, status);
    }

    // Nothing to compute: no launch.
    if (args.problem_size.m() == 0 || args.problem_size.n() == 0)
    {
        return;
    }

    Gemm gemm;
    status = gemm.initialize(args, workspace, stream);
    if (status != cutlass::Status::kSuccess)
    {
        throw_launcher_error("Failed to initialize cutlass fpA_intB gemm. Error: ", status);
    }

    status = gemm.run(stream);
    if (status != cutlass::Status::kSuccess)
    {
        throw_launcher_error("Failed to run cutlass fpA_intB gemm. Error: ", status);
    }
}

} // namespace mixed_gemm_detail

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases,
    T* C, int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
    size_t workspace_bytes, cudaStream_t stream, int* occupancy)
{
    MC_LOG_DEBUG("%s",
        mixed_gemm_detail::launcher_signature<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape,
            Stages>()
            .c_str());

    using GemmKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<T, WeightType, arch, EpilogueTag,
        ThreadblockShape, WarpShape, Stages>::GemmKernel;
    using Gemm = cutlass::gemm::device::GemmFpAIntBAdapter<GemmKernel>;
    using ElementB = typename GemmKernel::ElementB;
    using EpilogueOp = typename GemmKernel::EpilogueOutputOp;

    if (occupancy != nullptr)
    {
        *occupancy = compute_occupancy<GemmKernel>();
        return;
    }

    bool constexpr kVolta = std::is_same<arch, cutlass::arch::Sm70>::value;

    typename Gemm::Arguments args;
    args.mode = cutlass::gemm::GemmUniversalMode::kGemm;
    args.problem_size = cutlass::gemm::GemmCoord(m, n, k);
    args.a_ref = {const_cast<T*>(A), int64_t(k)};
    // Volta weights are row-major; the others are read as a column-major view of
    // interleaved columns, interleave * k rows deep.
    args.b_ref = {reinterpret_cast<ElementB*>(const_cast<WeightType*>(B)),
        kVolta ? int64_t(n) : int64_t(k) * GemmKernel::kInterleave};
    args.scale_ref = {const_cast<T*>(weight_scales), int64_t(0)};
    args.c_ref = {const_cast<T*>(biases), int64_t(bias_stride)};
    args.d_ref = {C, int64_t(n)};
    args.batch_count = gemm_config.split_k_factor;
    args.epilogue_params = typename EpilogueOp::Params(1.0f, 0.0f);
    args.a_gather_indices = nullptr;
    args.b_gather_indices = nullptr;
    args.d_scatter_indices = nullptr;
    args.batch_stride_D = 0;

    // A factor below 1 has no K slice at all.
    if (gemm_config.split_k_factor < 1)
    {
        mixed_gemm_detail::throw_launcher_error(
            mixed_gemm_detail::kParamsDetail, cutlass::Status::kErrorInvalidProblem);
    }

    // Every K slice must start on a k-tile: k a multiple of 64 times the factor.
    if (!kVolta && int64_t(k) % (int64_t(ThreadblockShape::kK) * gemm_config.split_k_factor) != 0)
    {
        throw std::runtime_error("Temp assertion: k must be multiple of threadblockK");
    }

    if (Gemm::get_workspace_size(args) > workspace_bytes)
    {
        MC_LOG_WARNING("Requested split-k but workspace size insufficient. Falling back to non-split-k implementation.");
        args.batch_count = 1;
    }

    mixed_gemm_detail::admit_and_launch<Gemm>(args, workspace, stream);
}

} // namespace marrowcore
