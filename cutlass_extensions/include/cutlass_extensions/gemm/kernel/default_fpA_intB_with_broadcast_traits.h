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

// Turing (Sm75): the plain Turing kernels' two-stage main loop of the same weight
// type and tile, built here over the 16x8x8 instruction, and the broadcast
// epilogue over its warp multiply, so that the accumulator fragment and warp
// tile iterators take 16x8x8 too. Bodies only in the 7.x images from 7.5 on.
template <typename T, typename WeightType, typename ThreadblockShape, typename WarpShape, typename ResidualOutputOp,
    int Stages>
struct DefaultFpAIntBGemmWithBroadcast<T, WeightType, arch::Sm75, ThreadblockShape, WarpShape, ResidualOutputOp,
    Stages>
{
    static_assert(Stages == 2, "Turing residual kernels have two stages");

    using InstructionShape = GemmShape<16, 8, 8>;

    using Mainloop = typename threadblock::DefaultDqMma<T, layout::RowMajor, WeightType, layout::ColumnMajor, T, float,
        arch::Sm75, ThreadblockShape, WarpShape, InstructionShape, 2>::ThreadblockMma;

    static_assert(platform::is_same<Mainloop,
                      typename DefaultFpAIntBGemm<T, WeightType, arch::Sm75, marrowcore::EpilogueOpBias,
                          ThreadblockShape, WarpShape, 2>::GemmKernel::Mainloop>::value,
        "the plain Turing kernels' main loop");
    static_assert(platform::is_same<typename Mainloop::Operator::InstructionShape, InstructionShape>::value,
        "16x8x8 warp multiply");

    using Epilogue = typename DefaultFpAIntBResidualEpilogue<arch::Sm75, T, ThreadblockShape,
        typename Mainloop::Operator, ResidualOutputOp>::Epilogue;

    static_assert(platform::is_same<typename Epilogue::AccumulatorFragmentIterator,
                      epilogue::warp::FragmentIteratorTensorOp<WarpShape, InstructionShape, float, Array<float, 4>,
                          layout::RowMajor>>::value,
        "accumulator fragments of the 16x8x8 instruction");
    static_assert(
        platform::is_same<typename Epilogue::WarpTileIterator,
            epilogue::warp::TileIteratorTensorOpMixed<WarpShape, InstructionShape, float, 32, 16, 8, 8>>::value,
        "warp tile staging of the 16x8x8 instruction");

    using GemmKernel
        = GemmFpAIntBWithBroadcast<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, arch::Sm75>;

    // Two stages of A (half) and B (codes) and the scale row: 16,640 / 24,832 /
    // 41,216 bytes for 4-bit and 24,832 / 33,024 / 49,408 for 8-bit weights by
    // tile height 32 / 64 / 128; only the 8-bit 128-row tile needs the dynamic
    // limit raised.
    static int const kBits = sizeof_bits<WeightType>::value;
    static int const kSharedBytes = kBits == 4
        ? (ThreadblockShape::kM == 32 ? 16640 : ThreadblockShape::kM == 64 ? 24832 : 41216)
        : (ThreadblockShape::kM == 32 ? 24832 : ThreadblockShape::kM == 64 ? 33024 : 49408);
    static_assert(sizeof(typename GemmKernel::SharedStorage) == kSharedBytes, "Turing residual shared storage");
    static_assert(GemmKernel::kInterleave == (kBits == 4 ? 4 : 2), "weight view of 4 k or 2 k rows");
    static_assert(GemmKernel::kSplitKAlignment == (kBits == 4 ? 32 : 16), "K slices in units of 32 or 16");
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
