#pragma once

// Declaration of the mixed-type GEMM launcher and of its instance sets
// (Ampere-class, Turing, Volta). Callers include this header; the instances are
// compiled in the fpA_intB_gemm_sm*_*.cu units, which include
// fpA_intB_gemm_launcher_template.h.

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm_configs.h"

#include <cuda_runtime_api.h>

#include <cstddef>

namespace marrowcore {

// Runs one GEMM C = epilogue(A x dequant(B, scales)) on stream, or, with a
// non-null occupancy, only stores the kernel's resident blocks per
// multiprocessor there. Throws std::runtime_error on every failure.
template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages>
void generic_mixed_gemm_kernelLauncher(const T* A, const WeightType* B, const T* weight_scales, const T* biases,
    T* C, int m, int n, int k, int bias_stride, CutlassGemmConfig gemm_config, char* workspace,
    size_t workspace_bytes, cudaStream_t stream, int* occupancy = nullptr);

} // namespace marrowcore

// One instance: architecture tag, tile height M (32, 64 or 128) and pipeline
// depth. PREFIX is `extern` for the declaration and empty for the definition.
#define MC_MIXED_GEMM_INSTANCE(PREFIX, Arch, WeightType, EpilogueTag, M, Stages)                                      \
    PREFIX template void marrowcore::generic_mixed_gemm_kernelLauncher<cutlass::half_t, WeightType, Arch,            \
        EpilogueTag, cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Stages>(             \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,  \
        int, int, int, int, marrowcore::CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

// One Ampere-class instance.
#define MC_SM80_MIXED_GEMM_INSTANCE(PREFIX, WeightType, EpilogueTag, M, Stages)                                      \
    MC_MIXED_GEMM_INSTANCE(PREFIX, cutlass::arch::Sm80, WeightType, EpilogueTag, M, Stages)

#define MC_SM80_MIXED_GEMM_TILE_INSTANCES(PREFIX, WeightType, EpilogueTag, M)                                         \
    MC_SM80_MIXED_GEMM_INSTANCE(PREFIX, WeightType, EpilogueTag, M, 2)                                                \
    MC_SM80_MIXED_GEMM_INSTANCE(PREFIX, WeightType, EpilogueTag, M, 3)                                                \
    MC_SM80_MIXED_GEMM_INSTANCE(PREFIX, WeightType, EpilogueTag, M, 4)

// The nine tile-and-stage instances of one weight type and epilogue.
#define MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, EpilogueTag)                                                 \
    MC_SM80_MIXED_GEMM_TILE_INSTANCES(PREFIX, WeightType, EpilogueTag, 32)                                            \
    MC_SM80_MIXED_GEMM_TILE_INSTANCES(PREFIX, WeightType, EpilogueTag, 64)                                            \
    MC_SM80_MIXED_GEMM_TILE_INSTANCES(PREFIX, WeightType, EpilogueTag, 128)

#define MC_SM80_MIXED_GEMM_WEIGHT_INSTANCES(PREFIX, WeightType)                                                       \
    MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, marrowcore::EpilogueOpNoBias)                                    \
    MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, marrowcore::EpilogueOpBias)                                      \
    MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, marrowcore::EpilogueOpBiasReLU)                                  \
    MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, marrowcore::EpilogueOpBiasSilu)                                  \
    MC_SM80_MIXED_GEMM_INSTANCES(PREFIX, WeightType, marrowcore::EpilogueOpBiasMcGelu)

// The three two-stage tile instances of one compute capability 7.x tag, weight
// type and epilogue.
#define MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, EpilogueTag)                                      \
    MC_MIXED_GEMM_INSTANCE(PREFIX, Arch, WeightType, EpilogueTag, 32, 2)                                              \
    MC_MIXED_GEMM_INSTANCE(PREFIX, Arch, WeightType, EpilogueTag, 64, 2)                                              \
    MC_MIXED_GEMM_INSTANCE(PREFIX, Arch, WeightType, EpilogueTag, 128, 2)

#define MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(PREFIX, Arch, WeightType)                                            \
    MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, marrowcore::EpilogueOpNoBias)                         \
    MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBias)                           \
    MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasReLU)                       \
    MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasSilu)                       \
    MC_TWO_STAGE_MIXED_GEMM_INSTANCES(PREFIX, Arch, WeightType, marrowcore::EpilogueOpBiasMcGelu)

// The 90 Ampere-class instances are compiled elsewhere; no caller instantiates
// them again.
MC_SM80_MIXED_GEMM_WEIGHT_INSTANCES(extern, unsigned char)
MC_SM80_MIXED_GEMM_WEIGHT_INSTANCES(extern, cutlass::uint4b_t)

// The 30 Turing instances, likewise.
MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(extern, cutlass::arch::Sm75, unsigned char)
MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(extern, cutlass::arch::Sm75, cutlass::uint4b_t)

// The 30 Volta instances, likewise.
MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(extern, cutlass::arch::Sm70, unsigned char)
MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(extern, cutlass::arch::Sm70, cutlass::uint4b_t)
