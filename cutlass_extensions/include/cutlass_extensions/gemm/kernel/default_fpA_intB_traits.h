#pragma once

// Composition of the mixed-type GEMM kernel from its main loop, its threadblock
// epilogue and the swizzle, for one architecture tag, weight type, epilogue tag,
// tile and pipeline depth:
//
//   using GemmKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<cutlass::half_t, WeightType, ArchTag,
//       EpilogueTag, ThreadblockShape, WarpShape, Stages>::GemmKernel;
//
// The main loop comes from DefaultDqMma of the architecture tag (Sm80: the
// multistage loop; Sm75 and Sm70: the two-stage loop, Stages = 2); the epilogue
// is the same tensor-op composition for Sm80 and Sm75. A tag whose epilogue
// differs (Sm70) specialises DefaultMixedGemmEpilogue.

#include "cutlass/arch/arch.h"
#include "cutlass/epilogue/threadblock/default_epilogue_tensor_op.h"
#include "cutlass/epilogue/threadblock/default_epilogue_volta_tensor_op.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/threadblock_swizzle.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/epilogue_helpers.h"
#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"
#include "cutlass_extensions/gemm/threadblock/default_dq_mma.h"

namespace cutlass {
namespace gemm {
namespace kernel {

// Tensor-core instruction and weight layout of an architecture tag.
template <typename ArchTag>
struct MixedGemmArchTraits;

template <>
struct MixedGemmArchTraits<arch::Sm80>
{
    using InstructionShape = GemmShape<16, 8, 16>;
    // Column-major view of the interleaved weight columns.
    using LayoutB = layout::ColumnMajor;
};

template <>
struct MixedGemmArchTraits<arch::Sm75>
{
    using InstructionShape = GemmShape<16, 8, 8>;
    using LayoutB = layout::ColumnMajor;
};

template <>
struct MixedGemmArchTraits<arch::Sm70>
{
    using InstructionShape = GemmShape<8, 8, 4>;
    // Volta weights stay row-major.
    using LayoutB = layout::RowMajor;
};

// Threadblock epilogue: CUTLASS's tensor-op epilogue over the main loop's warp
// multiply, 8 half outputs per access.
template <typename ArchTag, typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultMixedGemmEpilogue
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueTensorOp<ThreadblockShape, WarpMma, 1, OutputOp,
        8>::Epilogue;
};

// Volta: CUTLASS's Volta tensor-op epilogue over MmaVoltaTensorOp (its fragment
// and staging iterators, padding MatrixShape<0, 2>, one fragment per partition).
template <typename ThreadblockShape, typename WarpMma, typename OutputOp>
struct DefaultMixedGemmEpilogue<arch::Sm70, ThreadblockShape, WarpMma, OutputOp>
{
    using Epilogue = typename epilogue::threadblock::DefaultEpilogueVoltaTensorOp<ThreadblockShape, WarpMma, 1,
        OutputOp, 8>::Epilogue;
};

template <typename T, typename WeightType, typename ArchTag, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages>
struct DefaultFpAIntBGemm
{
    using ArchTraits = MixedGemmArchTraits<ArchTag>;

    using Mainloop = typename threadblock::DefaultDqMma<T, layout::RowMajor, WeightType,
        typename ArchTraits::LayoutB, T, float, ArchTag, ThreadblockShape, WarpShape,
        typename ArchTraits::InstructionShape, Stages>::ThreadblockMma;

    using OutputOp = typename marrowcore::EpilogueOutputOp<T, 8, float, EpilogueTag>::Op;

    using Epilogue =
        typename DefaultMixedGemmEpilogue<ArchTag, ThreadblockShape, typename Mainloop::Operator, OutputOp>::Epilogue;

    using GemmKernel = GemmFpAIntB<Mainloop, Epilogue, threadblock::GemmIdentityThreadblockSwizzle<1>, ArchTag, true>;
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
