#pragma once

// Per-column scales of the mixed-type warp-level multiplies. With the multiply
// that keeps B as codes each lane keeps the scales of the four warp columns
// whose codes it converts (8 j + lane / 4, j = 0..3), read once from the
// threadblock's row of scales in shared memory, and multiplies every converted
// half pair of word j by {scale_j, scale_j} in half precision (rounded to
// nearest) before the tensor-core multiply. The Volta multiply, which reads B as
// half, has its own column assignment (below).

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/warp/mma_tensor_op_sm70.h"
#include "cutlass/half.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/tensor_ref.h"

#include "cutlass_extensions/interleaved_numeric_conversion.h"

namespace cutlass {
namespace gemm {
namespace warp {

template <
    /// The warp-level multiply (MmaTensorOpComputeBWithF16)
    typename MmaOperator_,
    /// Element of the scales (half_t)
    typename ElementScale_ = half_t>
class MmaTensorOpDequantizer
{
public:
    using MmaOperator = MmaOperator_;
    using ElementScale = ElementScale_;
    using TransformedFragmentB = typename MmaOperator::TransformedFragmentB;

    static_assert(platform::is_same<ElementScale, half_t>::value, "half-precision scales");

    static int const kColumnsPerWarp = MmaOperator::Shape::kN;
    static int const kWords = MmaOperator::MmaIterations::kColumn;
    static int const kPairsPerWord = MmaOperator::kValuesPerWord / 2;

    /// One scale per instruction column of the warp tile.
    using FragmentScale = Array<ElementScale, kWords>;
    using TensorRef = cutlass::TensorRef<ElementScale, layout::RowMajor>;

private:
    ElementScale const* pointer_;

public:
    /// `scales` is the threadblock's row of scales; warp_idx_n the warp's
    /// position along N.
    CUTLASS_HOST_DEVICE
    MmaTensorOpDequantizer(TensorRef const& scales, int warp_idx_n, int lane_idx)
        : pointer_(scales.data() + warp_idx_n * kColumnsPerWarp + lane_idx / 4)
    {
    }

    CUTLASS_HOST_DEVICE
    void load(FragmentScale& scales) const
    {
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < kWords; ++j)
        {
            scales[j] = pointer_[8 * j];
        }
    }

    CUTLASS_HOST_DEVICE
    void dequantize(TransformedFragmentB& values, FragmentScale const& scales) const
    {
        uint32_t* pairs = reinterpret_cast<uint32_t*>(&values);
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < kWords; ++j)
        {
            half_t const scale = scales[j];
            uint32_t const s = uint32_t(scale.raw());
            uint32_t const scale_pair = s | (s << 16);
            CUTLASS_PRAGMA_UNROLL
            for (int p = 0; p < kPairsPerWord; ++p)
            {
                pairs[j * kPairsPerWord + p] = arch::shim::hmul2(pairs[j * kPairsPerWord + p], scale_pair);
            }
        }
    }
};

/// The Volta warp-level multiply (CUTLASS's MmaVoltaTensorOp over a warp tile
/// 32 columns wide, B half in the row-major congruous layout). A lane's load of
/// B for one 4-deep instruction step is one 16-byte access of the congruous
/// tile: 8 consecutive warp columns 8 ((lane >> 3) & 3) .. + 7 of one K row
/// (halves 0-3 feed the first 16x16x4 instruction, 4-7 the second). The lane
/// keeps their 8 scales and multiplies every half pair by its two scales in
/// half precision (rounded to nearest), as above.
template <typename Shape_, typename LayoutA_, typename LayoutB_, typename LayoutC_, typename Policy_>
class MmaTensorOpDequantizer<MmaVoltaTensorOp<Shape_, half_t, LayoutA_, half_t, LayoutB_, float, LayoutC_, Policy_, bool>,
    half_t>
{
public:
    using MmaOperator = MmaVoltaTensorOp<Shape_, half_t, LayoutA_, half_t, LayoutB_, float, LayoutC_, Policy_, bool>;
    using ElementScale = half_t;
    using FragmentB = typename MmaOperator::FragmentB;

    static int const kColumnsPerWarp = MmaOperator::Shape::kN;
    static int const kColumnsPerLane = 8;

    static_assert(kColumnsPerWarp == 32 && FragmentB::kElements == kColumnsPerLane,
        "one 16-byte load of 8 columns per lane and instruction step");

    using FragmentScale = Array<ElementScale, kColumnsPerLane>;
    using TensorRef = cutlass::TensorRef<ElementScale, layout::RowMajor>;

    /// First warp column of a lane's B loads.
    CUTLASS_HOST_DEVICE
    static int lane_column(int lane_idx)
    {
        return kColumnsPerLane * ((lane_idx >> 3) & 3);
    }

private:
    ElementScale const* pointer_;

public:
    CUTLASS_HOST_DEVICE
    MmaTensorOpDequantizer(TensorRef const& scales, int warp_idx_n, int lane_idx)
        : pointer_(scales.data() + warp_idx_n * kColumnsPerWarp + lane_column(lane_idx))
    {
    }

    CUTLASS_HOST_DEVICE
    void load(FragmentScale& scales) const
    {
        CUTLASS_PRAGMA_UNROLL
        for (int c = 0; c < kColumnsPerLane; ++c)
        {
            scales[c] = pointer_[c];
        }
    }

    CUTLASS_HOST_DEVICE
    void dequantize(FragmentB& values, FragmentScale const& scales) const
    {
        uint32_t* pairs = reinterpret_cast<uint32_t*>(&values);
        uint32_t const* scale_pairs = reinterpret_cast<uint32_t const*>(&scales);
        CUTLASS_PRAGMA_UNROLL
        for (int p = 0; p < kColumnsPerLane / 2; ++p)
        {
            pairs[p] = arch::shim::hmul2(pairs[p], scale_pairs[p]);
        }
    }
};

} // namespace warp
} // namespace gemm
} // namespace cutlass
