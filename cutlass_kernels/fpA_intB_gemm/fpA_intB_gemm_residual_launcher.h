#pragma once

// Declaration of the residual-fused GEMM leaf launcher and of its instance sets
// for the Ampere-class, Turing and Volta tags. Callers include this header; the
// instances are compiled in the fpA_intB_gemm_residual_sm*.cu units, which
// include fpA_intB_gemm_residual_template.h.

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"

#include <cuda_runtime_api.h>

#include <cstddef>

namespace marrowcore {

// Queues one residual-fused GEMM on stream:
//   C = Unary(Binary(Activation(A x dequant(B, scales) + bias), residual)).
// A is m x k, residual and C are m x n, all row-major and dense; bias holds n
// values (null reads as zeros). The workspace is neither read nor written.
// Throws std::runtime_error on every failure; nothing is queued then.
template <typename T, typename WeightType, typename arch, typename ThreadblockShape, typename WarpShape,
    typename ResidualOutputOp, int Stages>
void dispatch_gemm_residual(const T* A, const WeightType* B, const T* scales, const T* bias, const T* residual, T* C,
    int m, int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream);

// The output operator of the family: half output and residual, float
// accumulators and arithmetic, 8 values per access.
template <template <typename> class Activation, template <typename> class BinaryOp,
    template <typename> class UnaryOp>
using ResidualBlockOutputOp = cutlass::epilogue::thread::LinearCombinationResidualBlock<cutlass::half_t, float, float,
    cutlass::half_t, 8, Activation, BinaryOp, UnaryOp>;

} // namespace marrowcore

// One leaf: architecture tag, tile height M (32, 64 or 128) and pipeline depth.
// PREFIX is `extern` for the declaration and empty for the definition.
#define MC_RESIDUAL_GEMM_INSTANCE(PREFIX, Arch, WeightType, Activation, BinaryOp, UnaryOp, M, Stages)               \
    PREFIX template void marrowcore::dispatch_gemm_residual<cutlass::half_t, WeightType, Arch,                       \
        cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>,                                    \
        marrowcore::ResidualBlockOutputOp<Activation, BinaryOp, UnaryOp>, Stages>(const cutlass::half_t*,            \
        const WeightType*, const cutlass::half_t*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
        int, int, int, char*, size_t, cudaStream_t);

#define MC_RESIDUAL_GEMM_TILE_INSTANCES(PREFIX, Arch, WeightType, Activation, BinaryOp, UnaryOp, Stages)             \
    MC_RESIDUAL_GEMM_INSTANCE(PREFIX, Arch, WeightType, Activation, BinaryOp, UnaryOp, 32, Stages)                    \
    MC_RESIDUAL_GEMM_INSTANCE(PREFIX, Arch, WeightType, Activation, BinaryOp, UnaryOp, 64, Stages)                    \
    MC_RESIDUAL_GEMM_INSTANCE(PREFIX, Arch, WeightType, Activation, BinaryOp, UnaryOp, 128, Stages)

// The twelve leaves of one architecture, weight type, activation and depth:
// both binary operations, both unary operations, three tiles.
#define MC_RESIDUAL_GEMM_INSTANCES(PREFIX, Arch, WeightType, Activation, Stages)                                     \
    MC_RESIDUAL_GEMM_TILE_INSTANCES(                                                                                  \
        PREFIX, Arch, WeightType, Activation, cutlass::plus, cutlass::epilogue::thread::Identity, Stages)            \
    MC_RESIDUAL_GEMM_TILE_INSTANCES(                                                                                  \
        PREFIX, Arch, WeightType, Activation, cutlass::plus, cutlass::epilogue::thread::ReLu, Stages)                \
    MC_RESIDUAL_GEMM_TILE_INSTANCES(                                                                                  \
        PREFIX, Arch, WeightType, Activation, cutlass::multiplies, cutlass::epilogue::thread::Identity, Stages)      \
    MC_RESIDUAL_GEMM_TILE_INSTANCES(                                                                                  \
        PREFIX, Arch, WeightType, Activation, cutlass::multiplies, cutlass::epilogue::thread::ReLu, Stages)

// Ampere-class leaves, one instance unit per weight type, activation and depth.
#define MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, Stages)                                      \
    MC_RESIDUAL_GEMM_INSTANCES(PREFIX, cutlass::arch::Sm80, WeightType, Activation, Stages)

#define MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, Activation)                                   \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 2)                                                \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 3)                                                \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 4)

// Every activation of one architecture's set, by a per-activation macro.
#define MC_RESIDUAL_GEMM_FOR_EACH_ACTIVATION(MACRO, PREFIX, WeightType)                                               \
    MACRO(PREFIX, WeightType, cutlass::epilogue::thread::Identity)                                                    \
    MACRO(PREFIX, WeightType, cutlass::epilogue::thread::SiLu)                                                        \
    MACRO(PREFIX, WeightType, cutlass::epilogue::thread::ReLu)                                                        \
    MACRO(PREFIX, WeightType, cutlass::epilogue::thread::GELU)

#define MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(PREFIX, WeightType)                                                    \
    MC_RESIDUAL_GEMM_FOR_EACH_ACTIVATION(MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES, PREFIX, WeightType)

// Turing (7.5-7.9) and Volta (7.0) leaves: two stages only, twelve per weight
// type and activation, 48 per weight type and architecture.
#define MC_SM75_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation)                                              \
    MC_RESIDUAL_GEMM_INSTANCES(PREFIX, cutlass::arch::Sm75, WeightType, Activation, 2)

#define MC_SM70_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation)                                              \
    MC_RESIDUAL_GEMM_INSTANCES(PREFIX, cutlass::arch::Sm70, WeightType, Activation, 2)

#define MC_SM75_RESIDUAL_GEMM_WEIGHT_INSTANCES(PREFIX, WeightType)                                                    \
    MC_RESIDUAL_GEMM_FOR_EACH_ACTIVATION(MC_SM75_RESIDUAL_GEMM_INSTANCES, PREFIX, WeightType)

#define MC_SM70_RESIDUAL_GEMM_WEIGHT_INSTANCES(PREFIX, WeightType)                                                    \
    MC_RESIDUAL_GEMM_FOR_EACH_ACTIVATION(MC_SM70_RESIDUAL_GEMM_INSTANCES, PREFIX, WeightType)

// The 480 leaves are compiled elsewhere; no caller instantiates them again.
MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, unsigned char)
MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, cutlass::uint4b_t)
MC_SM75_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, unsigned char)
MC_SM75_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, cutlass::uint4b_t)
MC_SM70_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, unsigned char)
MC_SM70_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, cutlass::uint4b_t)
