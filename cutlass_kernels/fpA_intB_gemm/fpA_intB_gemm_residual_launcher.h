#pragma once

// Declaration of the residual-fused GEMM leaf launcher and of its Ampere-class
// instance set. Callers include this header; the instances are compiled in the
// fpA_intB_gemm_residual_sm80_*.cu units, which include
// fpA_intB_gemm_residual_template.h.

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

// One Ampere-class leaf: tile height M (32, 64 or 128) and pipeline depth.
// PREFIX is `extern` for the declaration and empty for the definition.
#define MC_SM80_RESIDUAL_GEMM_INSTANCE(PREFIX, WeightType, Activation, BinaryOp, UnaryOp, M, Stages)               \
    PREFIX template void marrowcore::dispatch_gemm_residual<cutlass::half_t, WeightType, cutlass::arch::Sm80,        \
        cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>,                                    \
        marrowcore::ResidualBlockOutputOp<Activation, BinaryOp, UnaryOp>, Stages>(const cutlass::half_t*,            \
        const WeightType*, const cutlass::half_t*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, \
        int, int, int, char*, size_t, cudaStream_t);

#define MC_SM80_RESIDUAL_GEMM_TILE_INSTANCES(PREFIX, WeightType, Activation, BinaryOp, UnaryOp, Stages)             \
    MC_SM80_RESIDUAL_GEMM_INSTANCE(PREFIX, WeightType, Activation, BinaryOp, UnaryOp, 32, Stages)                    \
    MC_SM80_RESIDUAL_GEMM_INSTANCE(PREFIX, WeightType, Activation, BinaryOp, UnaryOp, 64, Stages)                    \
    MC_SM80_RESIDUAL_GEMM_INSTANCE(PREFIX, WeightType, Activation, BinaryOp, UnaryOp, 128, Stages)

// The twelve leaves of one weight type, activation and depth: both binary
// operations, both unary operations, three tiles. One instance unit each.
#define MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, Stages)                                      \
    MC_SM80_RESIDUAL_GEMM_TILE_INSTANCES(                                                                             \
        PREFIX, WeightType, Activation, cutlass::plus, cutlass::epilogue::thread::Identity, Stages)                  \
    MC_SM80_RESIDUAL_GEMM_TILE_INSTANCES(                                                                             \
        PREFIX, WeightType, Activation, cutlass::plus, cutlass::epilogue::thread::ReLu, Stages)                      \
    MC_SM80_RESIDUAL_GEMM_TILE_INSTANCES(                                                                             \
        PREFIX, WeightType, Activation, cutlass::multiplies, cutlass::epilogue::thread::Identity, Stages)            \
    MC_SM80_RESIDUAL_GEMM_TILE_INSTANCES(                                                                             \
        PREFIX, WeightType, Activation, cutlass::multiplies, cutlass::epilogue::thread::ReLu, Stages)

#define MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, Activation)                                   \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 2)                                                \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 3)                                                \
    MC_SM80_RESIDUAL_GEMM_INSTANCES(PREFIX, WeightType, Activation, 4)

#define MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(PREFIX, WeightType)                                                    \
    MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, cutlass::epilogue::thread::Identity)              \
    MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, cutlass::epilogue::thread::SiLu)                  \
    MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, cutlass::epilogue::thread::ReLu)                  \
    MC_SM80_RESIDUAL_GEMM_ACTIVATION_INSTANCES(PREFIX, WeightType, cutlass::epilogue::thread::GELU)

// The 288 leaves are compiled elsewhere; no caller instantiates them again.
MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, unsigned char)
MC_SM80_RESIDUAL_GEMM_WEIGHT_INSTANCES(extern, cutlass::uint4b_t)
