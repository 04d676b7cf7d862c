#pragma once

// Two-stage main loop of the mixed-type GEMM (compute capability 7.x).
//
// Each thread loads its part of the next k-tile of A (half) and B (8-bit or
// 4-bit codes, or half on a generation that converts before shared memory) into
// registers while the warps multiply the k-tile in the other stage slot, then
// stores it into that slot. B passes TransformBAfterLDG between the global load
// and the shared-memory store, and every warp-level load of B passes
// TransformBAfterLDS before it is scaled by the per-column scales and
// multiplied. Where the codes stay in shared memory the first is an identity;
// where they are converted after the global load the second is.
//
// One run with T k-tiles, stage s alternating 0, 1, 0, ...:
//   prologue  k-tile 0 of A and B (nothing is read for T = 0) and the
//             threadblock's 128 scales (threads 0-15, once) into slot 0 and
//             scale_row; the global iterators move to k-tile 1 and are switched
//             off for T <= 1; barrier;
//   pass t    (t = 0 .. T - 1) reads slot t % 2 in kWarpGemmIterations
//             instruction steps; the global loads of k-tile t + 1 are issued at
//             the first step and held in registers across the multiply; at the
//             last step they are stored into the other slot (except in the last
//             pass) and the threadblock meets at a barrier.
// The last barrier comes after every warp's last read of shared memory, so the
// caller may reuse it at once; a K range of no k-tiles returns the source
// accumulators. Elements that the predicated loads leave unread (beyond the K
// range, the rows or the columns) are zero in A and the code of zero in B.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"
#include "cutlass_extensions/gemm/threadblock/threadblock_shims.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_dequantizer.h"

#include <cstdint>

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (GemmShape<Mt, 128, 64>)
    typename Shape_,
    /// Global iterator of A (PredicatedTileIterator)
    typename IteratorA_,
    /// Shared-memory store iterator of A (RegularTileIterator)
    typename SmemIteratorA_,
    /// Global iterator of B (PredicatedTileIterator)
    typename IteratorB_,
    /// Shared-memory store iterator of B (RegularTileIterator)
    typename SmemIteratorB_,
    /// Global iterator of the scales (PredicatedTileIterator over one row)
    typename IteratorScale_,
    /// Shared-memory iterator of the scales (same kind, over scale_row)
    typename SmemIteratorScale_,
    /// Element of the accumulators
    typename ElementC_,
    /// Layout of the accumulators
    typename LayoutC_,
    /// MmaPolicy over the warp-level multiply
    typename Policy_,
    /// Converter of a thread's B fragment between global load and shared store
    typename TransformBAfterLDG_,
    /// Converter of every warp-level load of B
    typename TransformBAfterLDS_,
    /// Selection slot for partial specialisation
    typename Enable = bool>
class DqMmaPipelined : public DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2>
{
public:
    using Base = DqMmaBase<Shape_, Policy_, typename SmemIteratorScale_::Element, 2>;
    using Shape = Shape_;
    using IteratorA = IteratorA_;
    using IteratorB = IteratorB_;
    using IteratorScale = IteratorScale_;
    using SmemIteratorA = SmemIteratorA_;
    using SmemIteratorB = SmemIteratorB_;
    using SmemIteratorScale = SmemIteratorScale_;
    using ElementC = ElementC_;
    using LayoutC = LayoutC_;
    using Policy = Policy_;
    using TransformBAfterLDG = TransformBAfterLDG_;
    using TransformBAfterLDS = TransformBAfterLDS_;

    using ElementScale = typename IteratorScale::Element;
    using LayoutScale = typename IteratorScale::Layout;

    using Operator = typename Policy::Operator;
    using FragmentC = typename Operator::FragmentC;
    using ArchTag = typename Operator::ArchTag;

    using Dequantizer = warp::MmaTensorOpDequantizer<Operator, ElementScale>;
    /// a_stages, b_stages, scale_row (DqMmaBase), two slots, no padding.
    using SharedBuffers = typename Base::SharedStorage;
    using SharedStorage = SharedBuffers;

    static int const kStages = 2;

    /// Weight columns interleaved into one column of the B view (1 where B is
    /// read in its natural layout).
    static int const kInterleave = IteratorB::Shape::kRow / Shape::kK;

    /// Register fragments of one k-tile.
    using FragmentA = typename IteratorA::Fragment;
    using FragmentB = typename IteratorB::Fragment;

    static_assert(IteratorB::Shape::kRow * IteratorB::Shape::kColumn == Shape::kK * Shape::kN,
        "the B view tile holds one k-tile of the threadblock's columns");
    static_assert(platform::is_same<FragmentA, typename SmemIteratorA::Fragment>::value,
        "a thread stores the A fragment it loaded");
    static_assert(platform::is_same<typename TransformBAfterLDG::source_type, FragmentB>::value
            && platform::is_same<typename TransformBAfterLDG::result_type, typename SmemIteratorB::Fragment>::value,
        "a thread stores the converted B fragment it loaded");
    static_assert(platform::is_same<typename SmemIteratorB::Element, typename Operator::ElementB>::value,
        "the warp-level multiply reads B as the main loop stores it");
    static_assert(platform::is_same<typename TransformBAfterLDS::source_type, typename Operator::FragmentB>::value,
        "the converter takes one warp-level load of B");
    static_assert(Base::kLoadStepsB % 2 == 0, "B loads alternate between two fragments");
    static_assert((sizeof_bits<typename IteratorB::Element>::value == 8
                      || sizeof_bits<typename IteratorB::Element>::value == 4)
            && sizeof(FragmentB) % sizeof(uint32_t) == 0,
        "B holds 8-bit or 4-bit codes in whole 32-bit words");

    /// Sets every element of a B fragment to the code of zero (0x80 per byte,
    /// 0x8 per nibble) before its global load. The elements the load leaves
    /// unread then convert to 0 and, times their zero activations, add 0
    /// whatever the column's scale (a code 0 would convert to -128 or -8, which a
    /// large scale takes to -inf in half, and -inf times 0 is NaN).
    CUTLASS_HOST_DEVICE
    static void fill_zero_codes(FragmentB& fragment)
    {
        int const kBits = sizeof_bits<typename IteratorB::Element>::value;
        uint32_t const zero_codes = (0xFFFFFFFFu / ((1u << kBits) - 1u)) << (kBits - 1);
        uint32_t* words = reinterpret_cast<uint32_t*>(&fragment);
        CUTLASS_PRAGMA_UNROLL
        for (int i = 0; i < int(sizeof(FragmentB) / sizeof(uint32_t)); ++i)
        {
            words[i] = zero_codes;
        }
    }

private:
    using FragmentScale = typename Dequantizer::FragmentScale;

    SmemIteratorA smem_iterator_A_;
    SmemIteratorB smem_iterator_B_;
    SmemIteratorScale smem_iterator_scale_;
    Dequantizer warp_dequantizer_;

    /// Elements between the two stage slots in shared memory.
    int64_t slot_stride_A_;
    int64_t slot_stride_B_;

    /// Slot the next store goes to (the warps read the other one).
    int smem_write_stage_;

public:
    /// Every thread of the threadblock constructs the main loop.
    CUTLASS_HOST_DEVICE
    DqMmaPipelined(SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
        : Base(shared_storage, thread_idx, warp_idx, lane_idx)
        , smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx)
        , smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx)
        , smem_iterator_scale_(typename SmemIteratorScale::Params(LayoutScale(Shape::kN)),
              shared_storage.scale_row.data(), {1, Shape::kN}, thread_idx)
        , warp_dequantizer_(shared_storage.operand_scale_ref(), Base::warp_index_n(warp_idx), lane_idx)
        , slot_stride_A_(SharedStorage::slot_stride_A())
        , slot_stride_B_(SharedStorage::slot_stride_B())
        , smem_write_stage_(0)
    {
    }

private:
    /// Stores a k-tile into the write slot and makes the other slot the next
    /// write slot. Slots are switched by pointer offsets: the tile offsets of
    /// the crosswise shared-memory iterators are device code only.
    CUTLASS_HOST_DEVICE
    void store_stage(FragmentA const& frag_A, FragmentB const& frag_B)
    {
        TransformBAfterLDG convert_B;
        smem_iterator_A_.store(frag_A);
        smem_iterator_B_.store(convert_B(frag_B));
        int const step = smem_write_stage_ == 0 ? 1 : -1;
        smem_iterator_A_.add_pointer_offset(step * slot_stride_A_);
        smem_iterator_B_.add_pointer_offset(step * slot_stride_B_);
        smem_write_stage_ ^= 1;
    }

    /// After a store into slot 0 the warps read slot 1 and then slot 0 again:
    /// their fragment loads, which would run on past slot 1, are rewound.
    CUTLASS_HOST_DEVICE
    void wrap_read_stage()
    {
        if (smem_write_stage_ == 1)
        {
            this->rewind_warp_fragment_loads();
        }
    }

public:
    /// Adds the products of `gemm_k_iterations` k-tiles to `src_accum` and
    /// leaves the sum in `accum`.
    CUTLASS_HOST_DEVICE
    void operator()(int gemm_k_iterations, FragmentC& accum, IteratorA iterator_A, IteratorB iterator_B,
        IteratorScale iterator_scale, FragmentC const& src_accum)
    {
        int const kSteps = Base::kWarpGemmIterations;

        // Prologue: k-tile 0 and the scales.
        iterator_A.clear_mask(gemm_k_iterations <= 0);
        iterator_B.clear_mask(gemm_k_iterations <= 0);

        FragmentA tb_frag_A;
        FragmentB tb_frag_B;
        tb_frag_A.clear();
        fill_zero_codes(tb_frag_B);
        iterator_A.load(tb_frag_A);
        iterator_B.load(tb_frag_B);
        ++iterator_A;
        ++iterator_B;

        typename IteratorScale::Fragment scale_fragment;
        scale_fragment.clear();
        iterator_scale.load(scale_fragment);
        smem_iterator_scale_.store(scale_fragment);

        store_stage(tb_frag_A, tb_frag_B);

        iterator_A.clear_mask(gemm_k_iterations <= 1);
        iterator_B.clear_mask(gemm_k_iterations <= 1);

        accum = src_accum;

        arch::shim::block_barrier();

        if (gemm_k_iterations <= 0)
        {
            return;
        }

        FragmentScale warp_scales;
        warp_dequantizer_.load(warp_scales);

        typename Base::template WarpFragments<TransformBAfterLDS> fragments;
        this->load_warp_fragments(fragments, 0);

        Operator warp_mma;
        TransformBAfterLDS convert_B;

        for (; gemm_k_iterations > 0; --gemm_k_iterations)
        {
            bool const last_pass = gemm_k_iterations == 1;

            CUTLASS_PRAGMA_UNROLL
            for (int step = 0; step < kSteps; ++step)
            {
                if (step == kSteps - 1)
                {
                    // The next k-tile into the other slot; after the barrier the
                    // warps read it.
                    if (!last_pass)
                    {
                        store_stage(tb_frag_A, tb_frag_B);
                        wrap_read_stage();
                    }
                    arch::shim::block_barrier();
                }

                // Fragments of the next step; after the last step those of step 0
                // of the next slot.
                if (step < kSteps - 1 || !last_pass)
                {
                    this->load_warp_fragments(fragments, step + 1);
                }

                if (step == 0)
                {
                    // The next k-tile's global loads, in flight across the multiply.
                    tb_frag_A.clear();
                    fill_zero_codes(tb_frag_B);
                    iterator_A.load(tb_frag_A);
                    iterator_B.load(tb_frag_B);
                    ++iterator_A;
                    ++iterator_B;
                    iterator_A.clear_mask(gemm_k_iterations <= 2);
                    iterator_B.clear_mask(gemm_k_iterations <= 2);
                }

                Base::multiply_step(warp_mma, accum, fragments, step, convert_B, warp_dequantizer_, warp_scales);
            }
        }
    }
};

} // namespace threadblock
} // namespace gemm
} // namespace cutlass
