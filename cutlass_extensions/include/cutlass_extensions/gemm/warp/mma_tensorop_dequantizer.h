#pragma once

// Per-column scales of the mixed-type warp-level multiply. Each lane keeps the
// scales of the four warp columns whose codes it converts (8 j + lane / 4,
// j = 0..3), read once from the threadblock's row of scales in shared memory, and
// multiplies every converted half pair of word j by {scale_j, scale_j} in half
// precision (rounded to nearest) before the tensor-core multiply.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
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

} // namespace warp
} // namespace gemm
} // namespace cutlass
