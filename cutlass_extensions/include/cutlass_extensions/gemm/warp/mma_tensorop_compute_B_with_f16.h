#pragma once

// Warp-level multiply-accumulate whose A operand is half precision in shared
// memory and whose B operand stays in shared memory as 8-bit or 4-bit codes. B is
// loaded one load step (one 16-byte run of K per column) at a time, converted to
// half and scaled by the caller, and then fed to half x half -> float tensor-core
// instructions, one instruction step (K = 16 or 8) at a time.
//
// Converted B fragment (TransformedFragmentB): word j of the load step (warp
// columns 8 j .. 8 j + 7) yields V = 32 / bits values, elements V j .. V j + V - 1,
// which are the rows k0 + 2t + {0, 1, 8, 9, 16, 17, 24, 25} (the first V) of
// column 8 j + g for lane l = 4 g + t. Instruction step s of the load step uses
// the values V j + (K / 4) s .. V j + (K / 4) s + K / 4 - 1 as the B operand of
// instruction column j.
//
// Accumulators: (Shape::kM / 16) x (Shape::kN / 8) instruction tiles of 4 floats
// per lane, tile (m, n) at 4 (m + n Shape::kM / 16), in the order of CUTLASS's
// tensor-op accumulator iterators and epilogue fragment iterators.

#include "cutlass/arch/mma.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/warp/mma_tensor_op_policy.h"
#include "cutlass/gemm/warp/mma_tensor_op_tile_iterator.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/warp/mma_tensorop_operand_iterators.h"
#include "cutlass_extensions/gemm/warp/warp_shims.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// Warp tile (GemmShape<M, 32, 64>)
    typename Shape_,
    /// Element of A (half_t)
    typename ElementA_,
    /// Shared-memory layout of A
    typename LayoutA_,
    /// Element of the B codes (uint8_t or uint4b_t)
    typename ElementB_,
    /// Shared-memory layout of the B codes
    typename LayoutB_,
    /// Element of the accumulators (float)
    typename ElementC_,
    /// Layout of the accumulators (RowMajor)
    typename LayoutC_,
    /// Instruction policy (MmaTensorOpPolicy over arch::Mma 16x8x16 or 16x8x8)
    typename Policy_,
    /// One load of B: GemmShape<16, 8, 128 / bits>
    typename SharedMemoryInstructionShape_,
    /// Number of partitions along K
    int PartitionsK_ = 1,
    /// Store the accumulator tiles in row-major order
    bool AccumulatorsInRowMajor = false,
    /// Selection slot for partial specialisation
    typename Enable = bool>
class MmaTensorOpComputeBWithF16
{
public:
    using Shape = Shape_;
    using ElementA = ElementA_;
    using LayoutA = LayoutA_;
    using ElementB = ElementB_;
    using LayoutB = LayoutB_;
    using ElementC = ElementC_;
    using LayoutC = LayoutC_;
    using Policy = Policy_;
    using SharedMemoryInstructionShape = SharedMemoryInstructionShape_;

    using ArchMmaOperator = typename Policy::Operator;
    using MathOperator = typename ArchMmaOperator::Operator;
    using ArchTag = typename ArchMmaOperator::ArchTag;
    using OperatorClass = arch::OpClassTensorOp;
    using InstructionShape = typename ArchMmaOperator::Shape;

    static_assert(platform::is_same<ElementA, half_t>::value, "A is half precision");
    static_assert(platform::is_same<typename ArchMmaOperator::ElementA, half_t>::value
            && platform::is_same<typename ArchMmaOperator::ElementB, half_t>::value
            && platform::is_same<typename ArchMmaOperator::ElementC, float>::value,
        "half x half -> float tensor-core instructions");
    static_assert(InstructionShape::kM == 16 && InstructionShape::kN == 8
            && (InstructionShape::kK == 16 || InstructionShape::kK == 8),
        "instruction shape 16x8x16 or 16x8x8");
    static_assert(Shape::kN == 32, "one load of B covers the warp's 32 columns");
    static_assert(SharedMemoryInstructionShape::kK % InstructionShape::kK == 0,
        "a load step holds whole instruction steps");

    static ComplexTransform const kTransformA = ComplexTransform::kNone;
    static ComplexTransform const kTransformB = ComplexTransform::kNone;

    static int const kThreadCount = 32;
    static int const kPartitionsK = PartitionsK_;

    /// Instruction steps per load step of B.
    static int const kExpansionFactor = SharedMemoryInstructionShape::kK / InstructionShape::kK;

    using IteratorA = MmaTensorOpOperandIteratorA<MatrixShape<Shape::kM, Shape::kK>, ElementA, LayoutA,
        InstructionShape>;
    using FragmentA = typename IteratorA::Fragment;
    using TransformedFragmentA = FragmentA;

    using IteratorB = MmaTensorOpCodeIteratorB<MatrixShape<Shape::kK, Shape::kN>, ElementB, LayoutB,
        SharedMemoryInstructionShape>;
    /// Codes of one load step.
    using FragmentB = typename IteratorB::Fragment;
    /// Converted (and scaled) values of one load step.
    using TransformedFragmentB = Array<half_t, FragmentB::kElements>;

    using IteratorC = MmaTensorOpAccumulatorTileIterator<MatrixShape<Shape::kM, Shape::kN>, ElementC, LayoutC,
        InstructionShape, typename Policy::OpDelta>;
    using FragmentC = typename IteratorC::Fragment;

    using MmaIterations = MatrixShape<Shape::kM / InstructionShape::kM, Shape::kN / InstructionShape::kN>;

    /// Converted values per 32-bit word of codes, and per instruction B operand.
    static int const kValuesPerWord = 32 / sizeof_bits<ElementB>::value;
    static int const kValuesPerOperandB = InstructionShape::kK / 4;

    static_assert(MmaIterations::kColumn * kValuesPerWord == TransformedFragmentB::kElements,
        "one word of codes per instruction column");
    static_assert(FragmentC::kElements == MmaIterations::kCount * 4, "4 accumulators per instruction tile");

    /// Ampere-class instruction order: rows outer, columns inner and reversed on
    /// odd rows; Turing: columns outer, rows inner and reversed on odd columns.
    static bool const kRowsOuter = (InstructionShape::kK == 16);

private:
    using OperandA = Array<half_t, InstructionShape::kK / 2>;
    using OperandB = Array<half_t, kValuesPerOperandB>;
    using OperandC = Array<float, 4>;

    CUTLASS_HOST_DEVICE
    static int accumulator_tile(int m, int n)
    {
        return AccumulatorsInRowMajor ? (n + m * MmaIterations::kColumn) : (m + n * MmaIterations::kRow);
    }

public:
    CUTLASS_HOST_DEVICE
    MmaTensorOpComputeBWithF16() {}

    /// D = C + A x B for instruction step `step_in_load` (0 to kExpansionFactor - 1)
    /// of the load step whose converted values B holds.
    CUTLASS_HOST_DEVICE
    void operator()(FragmentC& D, TransformedFragmentA const& A, TransformedFragmentB const& B, FragmentC const& C,
        int const step_in_load) const
    {
        OperandA const* ptr_a = reinterpret_cast<OperandA const*>(&A);
        OperandC* ptr_d = reinterpret_cast<OperandC*>(&D);

        // The B operands of this step, one per instruction column, as whole
        // registers of two halves.
        OperandB operands_b[MmaIterations::kColumn];
        uint32_t const* b_words = reinterpret_cast<uint32_t const*>(&B);
        CUTLASS_PRAGMA_UNROLL
        for (int n = 0; n < MmaIterations::kColumn; ++n)
        {
            uint32_t* words = reinterpret_cast<uint32_t*>(&operands_b[n]);
            CUTLASS_PRAGMA_UNROLL
            for (int i = 0; i < kValuesPerOperandB / 2; ++i)
            {
                words[i] = b_words[(n * kValuesPerWord + step_in_load * kValuesPerOperandB) / 2 + i];
            }
        }

        D = C;

        if constexpr (kRowsOuter)
        {
            CUTLASS_PRAGMA_UNROLL
            for (int m = 0; m < MmaIterations::kRow; ++m)
            {
                CUTLASS_PRAGMA_UNROLL
                for (int j = 0; j < MmaIterations::kColumn; ++j)
                {
                    int const n = (m % 2) ? (MmaIterations::kColumn - 1 - j) : j;
                    int const tile = accumulator_tile(m, n);
                    arch::shim::mma_f16_f32<InstructionShape::kK>(ptr_d[tile], ptr_a[m], operands_b[n], ptr_d[tile]);
                }
            }
        }
        else
        {
            CUTLASS_PRAGMA_UNROLL
            for (int n = 0; n < MmaIterations::kColumn; ++n)
            {
                CUTLASS_PRAGMA_UNROLL
                for (int i = 0; i < MmaIterations::kRow; ++i)
                {
                    int const m = (n % 2) ? (MmaIterations::kRow - 1 - i) : i;
                    int const tile = accumulator_tile(m, n);
                    arch::shim::mma_f16_f32<InstructionShape::kK>(ptr_d[tile], ptr_a[m], operands_b[n], ptr_d[tile]);
                }
            }
        }
    }
};

} // namespace warp
} // namespace gemm
} // namespace cutlass
