#pragma once

// Shared storage and warp-level state common to the mixed-type main loops.
//
// SharedStorage, in this order:
//   a_stages:  the A k-tiles of all stage slots, Mt rows x (K-tile x Stages)
//              halves in the warp multiply's A layout; slot s holds columns
//              64 s .. 64 s + 63 of every row.
//   b_stages:  the B k-tiles of all stage slots as codes, (K-tile x Stages) rows
//              x 128 columns in the warp multiply's B layout; slot s holds K rows
//              64 s .. 64 s + 63.
//   scale_row: the threadblock's 128 per-column scales, once per threadblock.
// Size: Stages x (Mt x 64 x 2 + 64 x 128 x bits / 8) + 128 x 2 bytes.

#include "cutlass/aligned_buffer.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/gemm/threadblock/mma_base.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"
#include "cutlass/tensor_ref.h"

#include <cstdint>

namespace cutlass {
namespace gemm {
namespace threadblock {

namespace detail {

/// Instruction steps per load step of B of a warp-level multiply: its
/// kExpansionFactor where it loads B in steps wider than one instruction (the
/// multiply that keeps B as codes), 1 for a multiply that loads B per
/// instruction step.
template <typename Operator, typename = void>
struct WarpMmaExpansionFactor
{
    static int const value = 1;
};

template <typename Operator>
struct WarpMmaExpansionFactor<Operator, decltype(void(Operator::kExpansionFactor))>
{
    static int const value = Operator::kExpansionFactor;
};

} // namespace detail

template <
    /// Threadblock tile (GemmShape)
    typename Shape_,
    /// MmaPolicy over the warp-level multiply
    typename Policy_,
    /// Element of the scales
    typename ElementScale_,
    /// Number of stage slots
    int Stages,
    /// Selection slot for partial specialisation
    typename Enable = bool>
class DqMmaBase
{
public:
    using Shape = Shape_;
    using Policy = Policy_;
    using ElementScale = ElementScale_;

    using Operator = typename Policy::Operator;
    using WarpGemm = typename Operator::Shape;
    using WarpCount = GemmShape<Shape::kM / WarpGemm::kM, Shape::kN / WarpGemm::kN, Shape::kK / WarpGemm::kK>;

    static_assert(WarpCount::kK == 1, "one warp along K");

    /// Instruction steps of one warp tile along K.
    static int const kWarpGemmIterations = WarpGemm::kK / Operator::InstructionShape::kK;
    /// Instruction steps per load step of B.
    static int const kExpansionFactor = detail::WarpMmaExpansionFactor<Operator>::value;
    /// Load steps of B per warp tile along K.
    static int const kLoadStepsB = kWarpGemmIterations / kExpansionFactor;

    static int const kStages = Stages;

    static_assert(kStages >= 2, "at least two stage slots");
    static_assert(kWarpGemmIterations >= 2 && kWarpGemmIterations % 2 == 0,
        "fragments are double buffered over an even number of steps");
    static_assert(kLoadStepsB % 2 == 0 || kLoadStepsB == 1, "B loads are double buffered");

    using TensorRefA = TensorRef<typename Operator::ElementA, typename Operator::LayoutA>;
    using TensorRefB = TensorRef<typename Operator::ElementB, typename Operator::LayoutB>;
    using TensorRefScale = TensorRef<ElementScale, layout::RowMajor>;

    class SharedStorage
    {
    public:
        using ShapeA = MatrixShape<Shape::kM + Policy::SmemPaddingA::kRow,
            Shape::kK * kStages + Policy::SmemPaddingA::kColumn>;
        using ShapeB = MatrixShape<Shape::kK * kStages + Policy::SmemPaddingB::kRow,
            Shape::kN + Policy::SmemPaddingB::kColumn>;

        AlignedBuffer<typename Operator::ElementA, ShapeA::kCount> a_stages;
        AlignedBuffer<typename Operator::ElementB, ShapeB::kCount> b_stages;
        AlignedBuffer<ElementScale, Shape::kN> scale_row;

        CUTLASS_HOST_DEVICE
        static typename Operator::LayoutA LayoutA()
        {
            return Operator::LayoutA::packed({ShapeA::kRow, ShapeA::kColumn});
        }

        CUTLASS_HOST_DEVICE
        static typename Operator::LayoutB LayoutB()
        {
            return Operator::LayoutB::packed({ShapeB::kRow, ShapeB::kColumn});
        }

        CUTLASS_HOST_DEVICE
        TensorRefA operand_A_ref()
        {
            return TensorRefA{a_stages.data(), LayoutA()};
        }

        CUTLASS_HOST_DEVICE
        TensorRefB operand_B_ref()
        {
            return TensorRefB{b_stages.data(), LayoutB()};
        }

        /// Elements from one stage slot of A to the next.
        CUTLASS_HOST_DEVICE
        static int64_t slot_stride_A()
        {
            auto const layout = LayoutA();
            return layout(MatrixCoord(0, Shape::kK)) - layout(MatrixCoord(0, 0));
        }

        /// Elements from one stage slot of B to the next.
        CUTLASS_HOST_DEVICE
        static int64_t slot_stride_B()
        {
            auto const layout = LayoutB();
            return layout(MatrixCoord(Shape::kK, 0)) - layout(MatrixCoord(0, 0));
        }

        CUTLASS_HOST_DEVICE
        TensorRefScale operand_scale_ref()
        {
            return TensorRefScale{scale_row.data(), layout::RowMajor(Shape::kN)};
        }
    };

protected:
    /// The warp's position in the threadblock tile along M and along N.
    CUTLASS_HOST_DEVICE
    static int warp_index_m(int warp_idx)
    {
        return (warp_idx % (WarpCount::kM * WarpCount::kN)) % WarpCount::kM;
    }

    CUTLASS_HOST_DEVICE
    static int warp_index_n(int warp_idx)
    {
        return (warp_idx % (WarpCount::kM * WarpCount::kN)) / WarpCount::kM;
    }

    /// Loads the warp's A fragments of one instruction step
    typename Operator::IteratorA warp_tile_iterator_A_;
    /// Loads the warp's B codes of one load step
    typename Operator::IteratorB warp_tile_iterator_B_;

public:
    CUTLASS_HOST_DEVICE
    DqMmaBase(SharedStorage& shared_storage, int /*thread_idx*/, int /*warp_idx*/, int lane_idx)
        : warp_tile_iterator_A_(shared_storage.operand_A_ref(), lane_idx)
        , warp_tile_iterator_B_(shared_storage.operand_B_ref(), lane_idx)
    {
    }
};

} // namespace threadblock
} // namespace gemm
} // namespace cutlass
