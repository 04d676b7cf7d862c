#pragma once

// Composition of the mixed-type warp-level multiply from the warp tile, the
// instruction shape and the operand types: half A in
// RowMajorTensorOpMultiplicandCrosswise<16, 64>, B codes in
// ColumnMajorTensorOpMultiplicandCrosswise<bits, 64>, float row-major
// accumulators. One load of B is one 16-byte run of K per column:
// GemmShape<16, 8, 128 / bits> on every architecture.

#include "cutlass/arch/mma.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_shape.h"

#include "cutlass_extensions/gemm/warp/mma_tensorop_compute_B_with_f16.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// Warp tile (GemmShape<M, 32, 64>)
    typename WarpShape_,
    /// Tensor-core instruction (GemmShape<16, 8, 16> or GemmShape<16, 8, 8>)
    typename InstructionShape_,
    typename ElementA_,
    typename LayoutA_,
    typename ElementB_,
    typename LayoutB_,
    typename ElementC_,
    typename LayoutC_,
    int PartitionsK = 1,
    bool AccumulatorsInRowMajor = false>
struct DefaultMmaTensorOpComputeBWithF16
{
    using InstructionShape = InstructionShape_;

    using Policy = MmaTensorOpPolicy<arch::Mma<InstructionShape, 32, half_t, layout::RowMajor, half_t,
                                         layout::ColumnMajor, float, layout::RowMajor, arch::OpMultiplyAdd>,
        MatrixShape<1, 1>>;

    using SharedMemoryInstructionShape = GemmShape<InstructionShape::kM, InstructionShape::kN,
        128 / sizeof_bits<ElementB_>::value>;

    using Type = MmaTensorOpComputeBWithF16<WarpShape_, ElementA_, LayoutA_, ElementB_, LayoutB_, ElementC_,
        LayoutC_, Policy, SharedMemoryInstructionShape, PartitionsK, AccumulatorsInRowMajor>;
};

} // namespace warp
} // namespace gemm
} // namespace cutlass
