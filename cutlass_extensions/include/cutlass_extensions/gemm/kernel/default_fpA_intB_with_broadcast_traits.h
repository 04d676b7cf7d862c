#pragma once

// Composition of the residual-fused mixed-type GEMM kernel for one architecture
// tag, weight type, tile, pipeline depth and residual-block output operator:
//
//   using OutputOp = cutlass::epilogue::thread::LinearCombinationResidualBlock<cutlass::half_t, float, float,
//       cutlass::half_t, 8, Activation, BinaryOp, UnaryOp>;
//   using GemmKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<cutlass::half_t, WeightType,
//       ArchTag, ThreadblockShape, WarpShape, OutputOp, Stages>::GemmKernel;
//
// The main loop is the plain kernel's of the same tag, weight type, tile and
// depth (one type); the epilogue is CUTLASS's broadcast epilogue over the
// tensor-op epilogue's warp-level iterators, 8 half values per access. A tag
// whose epilogue differs (Sm70) specialises DefaultFpAIntBResidualEpilogue.

// default_epilogue_with_broadcast.h uses the SIMT defaults without including them.
#include "cutlass/epilogue/threadblock/default_epilogue_simt.h"
#include "cutlass/epilogue/threadblock/default_epilogue_with_broadcast.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass/platform/platform.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm_with_broadcast.h"

namespace cutlass {
namespace gemm {
namespace kernel {

// Broadcast epilogue: output, additional tensor and bias vector of element T.
template <typename ArchTag, typename T, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBResidualEpilogue
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueWithBroadcastTensorOp<ThreadblockShape, WarpMma, 1,
        T, T, T, OutputOp, 8>::Epilogue;
};

template <typename T, typename WeightType, typename ArchTag, typename ThreadblockShape, typename WarpShape,
    typename ResidualOutputOp, int Stages>
struct DefaultFpAIntBGemmWithBroadcast
{
    using Mainloop = typename DefaultFpAIntBGemm<T, WeightType, ArchTag, marrowcore::EpilogueOpNoBias,
        ThreadblockShape, WarpShape, Stages>::Mainloop;

    using Epilogue = typename DefaultFpAIntBResidualEpilogue<ArchTag, T, ThreadblockShape,
        typename Mainloop::Operator, ResidualOutputOp>::Epilogue;

    using GemmKernel
        = GemmFpAIntBWithBroadcast<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag>;
};

// Volta (Sm70): CUTLASS's Volta broadcast epilogue over the Volta warp
// multiply (MmaVoltaTensorOp over 16x16x4 instructions). The Turing kernels
// (Sm75) take the tensor-op epilogue above over the 16x8x8 warp multiply of
// their main loop.
template <typename T, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultFpAIntBResidualEpilogue<arch::Sm70, T, ThreadblockShape, WarpMma, OutputOp>
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueWithBroadcastVoltaTensorOp<ThreadblockShape,
        WarpMma, 1, T, T, T, OutputOp, 8>::Epilogue;
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
