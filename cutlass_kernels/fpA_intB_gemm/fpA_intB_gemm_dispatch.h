#pragma once

// Tile and stage dispatch of the mixed-type GEMM: a run-time configuration
// selects one launcher instance, or is refused.
//
//   dispatch_gemm_to_cutlass   CutlassGemmConfig::tile (3, 5, 7) fixes the
//                              threadblock and warp tiles;
//   dispatch_gemm_config       CutlassGemmConfig::stage_count (2, 3, 4) fixes
//                              the pipeline depth;
//   dispatch_stages::dispatch  calls generic_mixed_gemm_kernelLauncher, or
//                              refuses a depth the architecture has no
//                              instances of (3 and 4 below Sm80).
//
// Every level logs its signature at DEBUG and passes all arguments on
// unchanged; refusals throw std::runtime_error with their fixed text before any
// GPU work and write nothing through occupancy_out. This header sees only the
// launcher declarations: including it compiles no kernel. The dispatch
// instances of each architecture are compiled once (fpA_intB_gemm_dispatch.cu).

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace.h"
#include "utils/logger.h"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace marrowcore {

// The primary form: a stage count without instances on this architecture.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages, typename Enable = void>
struct dispatch_stages
{
    static void dispatch(const T* /*A*/, const WeightType* /*B*/, const T* /*scales*/, const T* /*bias*/, T* /*C*/,
        int /*m*/, int /*n*/, int /*k*/, int /*bias_stride*/, CutlassGemmConfig /*config*/, char* /*workspace*/,
        size_t /*workspace_size*/, cudaStream_t /*stream*/, int* /*occupancy_out*/)
    {
        MC_LOG_DEBUG("%s",
            mixed_gemm_detail::dispatch_stages_signature<T, WeightType, arch, EpilogueTag, ThreadblockShape,
                WarpShape, Stages, mixed_gemm_detail::StagesForm::Refusing>()
                .c_str());
        std::string const detail = "Cutlass fpA_intB gemm. Not instantiates for arch "
            + std::to_string(arch::kMinComputeCapability) + " with stages set to " + std::to_string(Stages);
        throw std::runtime_error("[MC Error][dispatch_stages::dispatch] " + detail);
    }
};

// Two stages, on every architecture.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape>
struct dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, void>
{
    static void dispatch(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
        int bias_stride, CutlassGemmConfig config, char* workspace, size_t workspace_size, cudaStream_t stream,
        int* occupancy_out)
    {
        MC_LOG_DEBUG("%s",
            mixed_gemm_detail::dispatch_stages_signature<T, WeightType, arch, EpilogueTag, ThreadblockShape,
                WarpShape, 2, mixed_gemm_detail::StagesForm::TwoStage>()
                .c_str());
        generic_mixed_gemm_kernelLauncher<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>(A, B,
            scales, bias, C, m, n, k, bias_stride, config, workspace, workspace_size, stream, occupancy_out);
    }
};

// Three or more stages on compute capability 8.x.
template <typename T, typename WeightType, typename EpilogueTag, typename ThreadblockShape, typename WarpShape,
    int Stages>
struct dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape, Stages,
    typename std::enable_if<(Stages > 2)>::type>
{
    static void dispatch(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
        int bias_stride, CutlassGemmConfig config, char* workspace, size_t workspace_size, cudaStream_t stream,
        int* occupancy_out)
    {
        MC_LOG_DEBUG("%s",
            mixed_gemm_detail::dispatch_stages_signature<T, WeightType, cutlass::arch::Sm80, EpilogueTag,
                ThreadblockShape, WarpShape, Stages, mixed_gemm_detail::StagesForm::Multistage>()
                .c_str());
        generic_mixed_gemm_kernelLauncher<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape,
            WarpShape, Stages>(A, B, scales, bias, C, m, n, k, bias_stride, config, workspace, workspace_size, stream,
            occupancy_out);
    }
};

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape>
void dispatch_gemm_config(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
    int bias_stride, CutlassGemmConfig config, char* workspace, size_t workspace_size, cudaStream_t stream,
    int* occupancy_out)
{
    MC_LOG_DEBUG("%s",
        mixed_gemm_detail::dispatch_gemm_config_signature<T, WeightType, arch, EpilogueTag, ThreadblockShape,
            WarpShape>()
            .c_str());
    switch (config.stage_count)
    {
    case 2:
        dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2>::dispatch(A, B, scales,
            bias, C, m, n, k, bias_stride, config, workspace, workspace_size, stream, occupancy_out);
        break;
    case 3:
        dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 3>::dispatch(A, B, scales,
            bias, C, m, n, k, bias_stride, config, workspace, workspace_size, stream, occupancy_out);
        break;
    case 4:
        dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 4>::dispatch(A, B, scales,
            bias, C, m, n, k, bias_stride, config, workspace, workspace_size, stream, occupancy_out);
        break;
    default:
    {
        std::string const detail = "dispatch_gemm_config does not support stages " + std::to_string(config.stage_count);
        throw std::runtime_error("[MC Error][dispatch_gemm_config] " + detail);
    }
    }
}

template <typename T, typename WeightType, typename arch, typename EpilogueTag>
void dispatch_gemm_to_cutlass(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n,
    int k, int bias_stride, char* workspace, size_t workspace_size, CutlassGemmConfig config, cudaStream_t stream,
    int* occupancy_out)
{
    MC_LOG_DEBUG("%s", mixed_gemm_detail::dispatch_gemm_to_cutlass_signature<T, WeightType, arch, EpilogueTag>().c_str());
    switch (config.tile)
    {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64:
        dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<32, 128, 64>,
            cutlass::gemm::GemmShape<32, 32, 64>>(A, B, scales, bias, C, m, n, k, bias_stride, config, workspace,
            workspace_size, stream, occupancy_out);
        break;
    case CutlassTileConfig::Cta64x128x64Warp64x32x64:
        dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<64, 128, 64>,
            cutlass::gemm::GemmShape<64, 32, 64>>(A, B, scales, bias, C, m, n, k, bias_stride, config, workspace,
            workspace_size, stream, occupancy_out);
        break;
    case CutlassTileConfig::Cta128x128x64Warp128x32x64:
        dispatch_gemm_config<T, WeightType, arch, EpilogueTag, cutlass::gemm::GemmShape<128, 128, 64>,
            cutlass::gemm::GemmShape<128, 32, 64>>(A, B, scales, bias, C, m, n, k, bias_stride, config, workspace,
            workspace_size, stream, occupancy_out);
        break;
    case CutlassTileConfig::Undefined:
        throw std::runtime_error("[MC Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config undefined.");
    case CutlassTileConfig::SetByHeuristic:
        throw std::runtime_error(
            "[MC Error][fpA_intB][dispatch_gemm_to_cutlass] gemm config should have already been set by heuristic.");
    default:
        throw std::runtime_error(
            "[MC Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM.");
    }
}

} // namespace marrowcore

// The dispatch of one architecture tag: 2 weight types x 5 epilogue tags. PREFIX
// is `extern` for the declaration and empty for the definition.
#define MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, EpilogueTag)                                        \
    PREFIX template void marrowcore::dispatch_gemm_to_cutlass<cutlass::half_t, WeightType, Arch, EpilogueTag>(       \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,  \
        int, int, int, int, char*, size_t, marrowcore::CutlassGemmConfig, cudaStream_t, int*);

#define MC_MIXED_GEMM_DISPATCH_WEIGHT_INSTANCES(PREFIX, Arch, WeightType)                                             \
    MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, marrowcore::EpilogueOpNoBias)                           \
    MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBias)                             \
    MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasReLU)                         \
    MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasSilu)                         \
    MC_MIXED_GEMM_DISPATCH_INSTANCE(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasMcGelu)

#define MC_MIXED_GEMM_DISPATCH_INSTANCES(PREFIX, Arch)                                                                \
    MC_MIXED_GEMM_DISPATCH_WEIGHT_INSTANCES(PREFIX, Arch, unsigned char)                                              \
    MC_MIXED_GEMM_DISPATCH_WEIGHT_INSTANCES(PREFIX, Arch, cutlass::uint4b_t)

// Compiled in fpA_intB_gemm_dispatch.cu; each reaches the launcher instances of
// its architecture (Volta and Turing: 3 per dispatch instance, Ampere-class: 9).
MC_MIXED_GEMM_DISPATCH_INSTANCES(extern, cutlass::arch::Sm70)
MC_MIXED_GEMM_DISPATCH_INSTANCES(extern, cutlass::arch::Sm75)
MC_MIXED_GEMM_DISPATCH_INSTANCES(extern, cutlass::arch::Sm80)
