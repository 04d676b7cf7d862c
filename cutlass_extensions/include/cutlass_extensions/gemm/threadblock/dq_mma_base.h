#pragma once

// Shared storage and warp-level state common to the mixed-type main loops.
//
// SharedStorage, in this order:
//   a_stages:  the A k-tiles of all stage slots, Mt rows x (K-tile x Stages)
//              halves in the warp multiply's A layout; slot s holds columns
//              64 s .. 64 s + 63 of every row.
//   b_stages:  the B k-tiles of all stage slots in the warp multiply's B element
//              (the codes, or half where B is converted before the store),
//              (K-tile x Stages) rows x 128 columns in its B layout; slot s holds
//              K rows 64 s .. 64 s + 63.
//   scale_row: the threadblock's 128 per-column scales, once per threadblock.
// Size: Stages x (Mt x 64 x 2 + 64 x 128 x bits / 8) + 128 x 2 bytes, bits those
// of the stored B element.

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

/// D += A B for one instruction step: a multiply that loads B in steps wider
/// than one instruction takes the step's index within its load step. The
/// multiply is taken as non-const: CUTLASS's Volta multiply has no const call.
template <typename Operator, typename FragmentC, typename FragmentA, typename FragmentB>
CUTLASS_HOST_DEVICE auto warp_multiply(Operator& warp_mma, FragmentC& accum, FragmentA const& a,
    FragmentB const& b, int step_in_load, int) -> decltype(warp_mma(accum, a, b, accum, step_in_load), void())
{
    warp_mma(accum, a, b, accum, step_in_load);
}

template <typename Operator, typename FragmentC, typename FragmentA, typename FragmentB>
CUTLASS_HOST_DEVICE void warp_multiply(
    Operator& warp_mma, FragmentC& accum, FragmentA const& a, FragmentB const& b, int, long)
{
    warp_mma(accum, a, b, accum);
}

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

    /// Moves the warp's fragment loads, which advance through the slots on their
    /// own, from past the last slot back to slot 0.
    CUTLASS_HOST_DEVICE
    void rewind_warp_fragment_loads()
    {
        warp_tile_iterator_A_.add_tile_offset({0, -kStages * kWarpGemmIterations});
        warp_tile_iterator_B_.add_tile_offset({-kStages * kLoadStepsB, 0});
    }

    /// The warp's register fragments: A of two instruction steps and B of two
    /// load steps, alternating, and the converted and scaled B of the current
    /// load step.
    template <typename TransformBAfterLDS>
    struct WarpFragments
    {
        typename Operator::FragmentA a[2];
        typename Operator::FragmentB b[2];
        typename TransformBAfterLDS::result_type converted_b;
    };

    /// Loads the fragments of instruction step `step` of the read slot (step
    /// kWarpGemmIterations is step 0 of the next slot): A at every step, B at the
    /// first step of each load step.
    template <typename Fragments>
    CUTLASS_HOST_DEVICE void load_warp_fragments(Fragments& fragments, int step)
    {
        warp_tile_iterator_A_.load(fragments.a[step % 2]);
        ++warp_tile_iterator_A_;
        if (step % kExpansionFactor == 0)
        {
            warp_tile_iterator_B_.load(fragments.b[(step / kExpansionFactor) % 2]);
            ++warp_tile_iterator_B_;
        }
    }

    /// Instruction step `step` of the read slot: B is converted and scaled at the
    /// first step of each load step, then the step is multiplied (a multiply that
    /// loads B in wider steps is told which step of the load step it runs).
    template <typename Fragments, typename TransformBAfterLDS, typename Dequantizer>
    CUTLASS_HOST_DEVICE static void multiply_step(Operator& warp_mma, typename Operator::FragmentC& accum,
        Fragments& fragments, int step, TransformBAfterLDS const& convert, Dequantizer const& dequantizer,
        typename Dequantizer::FragmentScale const& scales)
    {
        if (step % kExpansionFactor == 0)
        {
            fragments.converted_b = convert(fragments.b[(step / kExpansionFactor) % 2]);
            dequantizer.dequantize(fragments.converted_b, scales);
        }
        detail::warp_multiply(warp_mma, accum, fragments.a[step % 2], fragments.converted_b, step % kExpansionFactor, 0);
    }

public:
    /// Places the warp's fragment loads at its rows and columns of slot 0.
    CUTLASS_HOST_DEVICE
    DqMmaBase(SharedStorage& shared_storage, int /*thread_idx*/, int warp_idx, int lane_idx)
        : warp_tile_iterator_A_(shared_storage.operand_A_ref(), lane_idx)
        , warp_tile_iterator_B_(shared_storage.operand_B_ref(), lane_idx)
    {
        warp_tile_iterator_A_.add_tile_offset({warp_index_m(warp_idx), 0});
        warp_tile_iterator_B_.add_tile_offset({0, warp_index_n(warp_idx)});
    }
};

} // namespace threadblock
} // namespace gemm
} // namespace cutlass
