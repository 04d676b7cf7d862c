#pragma once

// Multistage main loop of the mixed-type GEMM (compute capability 8.0 to 8.9).
//
// The threadblock streams k-tiles of A (half) and B (8-bit or 4-bit codes, read
// through the interleaved column-major view of the preprocessed weights) into
// `Stages` shared-memory slots with asynchronous copies, one group of copies per
// k-tile. Each warp loads its fragments from shared memory, converts the B codes
// to half after every load of B, multiplies them by the per-column scales and
// runs the tensor-core instructions, accumulating in float.
//
// One run with T k-tiles:
//   prologue  k-tiles 0 .. Stages - 2 into slots 0 .. Stages - 2 (copies of
//             k-tiles at or beyond T are switched off), one group each; then the
//             threadblock's scales are loaded once into scale_row;
//   wait      at most Stages - 2 groups in flight, barrier;
//   pass p    (p = 0 .. T - 1) reads slot p % Stages in kWarpGemmIterations
//             instruction steps; the copies of k-tile p + Stages - 1 into the slot
//             read in pass p - 1 are spread over all steps but the last; after
//             the copies of the second-to-last step the group is closed, the
//             thread waits for at most Stages - 2 groups and the threadblock
//             meets at a barrier, before any fragment of slot (p + 1) % Stages
//             is loaded;
//   drain     all groups complete and a barrier, so the caller may reuse the
//             shared memory.

#include "cutlass/arch/cache_operation.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_shape.h"
#include "cutlass/numeric_types.h"

#include "cutlass_extensions/gemm/threadblock/dq_mma_base.h"
#include "cutlass_extensions/gemm/threadblock/threadblock_shims.h"
#include "cutlass_extensions/gemm/warp/mma_tensorop_dequantizer.h"

namespace cutlass {
namespace gemm {
namespace threadblock {

template <
    /// Threadblock tile (GemmShape<Mt, 128, 64>)
    typename Shape_,
    /// Global iterator of A (PredicatedTileAccessIterator)
    typename IteratorA_,
    /// Shared-memory write iterator of A (RegularTileAccessIterator)
    typename SmemIteratorA_,
    /// Cache operation of the copies of A
    arch::CacheOperation::Kind CacheOpA,
    /// Global iterator of the B view (PredicatedTileAccessIterator)
    typename IteratorB_,
    /// Shared-memory write iterator of B (RegularTileAccessIterator)
    typename SmemIteratorB_,
    /// Cache operation of the copies of B
    arch::CacheOperation::Kind CacheOpB,
    /// Global iterator of the scales (PredicatedTileIterator over one row)
    typename IteratorScale_,
    /// Shared-memory iterator of the scales (same kind, over scale_row)
    typename SmemIteratorScale_,
    /// Element of the accumulators
    typename ElementC_,
    /// Layout of the accumulators
    typename LayoutC_,
    /// MmaPolicy over MmaTensorOpComputeBWithF16
    typename Policy_,
    /// Number of stage slots
    int Stages,
    /// Converter of the B codes after each shared-memory load
    typename TransformBAfterLDS_,
    /// Whether switched-off copies write zeros
    SharedMemoryClearOption SharedMemoryClear = SharedMemoryClearOption::kNone,
    /// Selection slot for partial specialisation
    typename Enable = bool>
class DqMmaMultistage : public DqMmaBase<Shape_, Policy_, typename IteratorScale_::Element, Stages>
{
public:
    using Base = DqMmaBase<Shape_, Policy_, typename IteratorScale_::Element, Stages>;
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
    using TransformBAfterLDS = TransformBAfterLDS_;

    using ElementScale = typename IteratorScale::Element;
    using LayoutScale = typename IteratorScale::Layout;

    using Operator = typename Policy::Operator;
    using FragmentC = typename Operator::FragmentC;
    using ArchTag = arch::Sm80;

    using Dequantizer = warp::MmaTensorOpDequantizer<Operator, ElementScale>;
    using SharedStorage = typename Base::SharedStorage;

    static arch::CacheOperation::Kind const kCacheOpA = CacheOpA;
    static arch::CacheOperation::Kind const kCacheOpB = CacheOpB;
    static int const kStages = Stages;

    /// Weight columns interleaved into one column of the B view (2 for 8-bit,
    /// 4 for 4-bit codes): the B iterator's tile is (64 I) x (128 / I).
    static int const kInterleave = IteratorB::Shape::kRow / Shape::kK;

    static_assert(IteratorB::Shape::kRow * IteratorB::Shape::kColumn == Shape::kK * Shape::kN,
        "the B view tile holds one k-tile of the threadblock's columns");
    static_assert(IteratorA::kAccessesPerVector == 1 && IteratorB::kAccessesPerVector == 1,
        "every copy is one access");
    static_assert(sizeof(typename IteratorA::AccessType) == 16 && sizeof(typename IteratorB::AccessType) == 16,
        "every copy moves 16 bytes");
    static_assert(platform::is_same<typename TransformBAfterLDS::source_type, typename Operator::FragmentB>::value
            && platform::is_same<typename TransformBAfterLDS::result_type,
                typename Operator::TransformedFragmentB>::value,
        "the converter turns one load of codes into one converted B fragment");

    struct Detail
    {
        static int const kCopiesPerStageA = IteratorA::ThreadMap::Iterations::kCount;
        static int const kCopiesPerStageB = IteratorB::ThreadMap::Iterations::kCount;
        /// Copies are spread over every instruction step but the last.
        static int const kCopyGroups = Base::kWarpGemmIterations - 1;
        static int const kCopiesPerGroupA = (kCopiesPerStageA + kCopyGroups - 1) / kCopyGroups;
        static int const kCopiesPerGroupB = (kCopiesPerStageB + kCopyGroups - 1) / kCopyGroups;
    };

private:
    using FragmentScale = typename Dequantizer::FragmentScale;

    static_assert(Base::kLoadStepsB % 2 == 0, "B loads alternate between two fragments");

    SmemIteratorA smem_iterator_A_;
    SmemIteratorB smem_iterator_B_;
    SmemIteratorScale smem_iterator_scale_;
    Dequantizer warp_dequantizer_;

    /// Elements between two stage slots in shared memory.
    int64_t slot_stride_A_;
    int64_t slot_stride_B_;

    int smem_write_stage_;
    int smem_read_stage_;

public:
    /// Every thread of the threadblock constructs the main loop.
    CUTLASS_HOST_DEVICE
    DqMmaMultistage(SharedStorage& shared_storage, int thread_idx, int warp_idx, int lane_idx)
        : Base(shared_storage, thread_idx, warp_idx, lane_idx)
        , smem_iterator_A_(shared_storage.operand_A_ref(), thread_idx)
        , smem_iterator_B_(shared_storage.operand_B_ref(), thread_idx)
        , smem_iterator_scale_(typename SmemIteratorScale::Params(LayoutScale(Shape::kN)),
              shared_storage.scale_row.data(), {1, Shape::kN}, thread_idx)
        , warp_dequantizer_(shared_storage.operand_scale_ref(), Base::warp_index_n(warp_idx), lane_idx)
        , slot_stride_A_(SharedStorage::slot_stride_A())
        , slot_stride_B_(SharedStorage::slot_stride_B())
        , smem_write_stage_(0)
        , smem_read_stage_(0)
    {
    }

private:
    /// Issues the copies first .. first + count - 1 (of kCopies per k-tile) of
    /// the current k-tile of one operand.
    template <int kCopies, arch::CacheOperation::Kind kCacheOp, typename GlobalIterator, typename SmemIterator>
    CUTLASS_HOST_DEVICE static void copy_chunks(
        GlobalIterator& global, SmemIterator& smem, int first, int count)
    {
        if (first >= kCopies)
        {
            return;
        }
        global.set_iteration_index(first);
        smem.set_iteration_index(first);
        CUTLASS_PRAGMA_UNROLL
        for (int j = 0; j < count; ++j)
        {
            if (first + j < kCopies)
            {
                void* dst = smem.get();
                if (SharedMemoryClear == SharedMemoryClearOption::kZfill)
                {
                    arch::shim::cp_async_zfill<16, kCacheOp>(dst, global.get(), global.valid());
                }
                else
                {
                    arch::shim::cp_async<16, kCacheOp>(dst, global.get(), global.valid());
                }
                ++global;
                ++smem;
            }
        }
    }

    CUTLASS_HOST_DEVICE
    void copy_A(IteratorA& iterator_A, int first, int count)
    {
        copy_chunks<Detail::kCopiesPerStageA, CacheOpA>(iterator_A, smem_iterator_A_, first, count);
    }

    CUTLASS_HOST_DEVICE
    void copy_B(IteratorB& iterator_B, int first, int count)
    {
        copy_chunks<Detail::kCopiesPerStageB, CacheOpB>(iterator_B, smem_iterator_B_, first, count);
    }

    /// Moves the global iterators to the next k-tile and the shared-memory write
    /// position to the next slot.
    CUTLASS_HOST_DEVICE
    void advance_write_stage(IteratorA& iterator_A, IteratorB& iterator_B)
    {
        iterator_A.add_tile_offset({0, 1});
        iterator_B.add_tile_offset({1, 0});
        smem_iterator_A_.add_pointer_offset(slot_stride_A_);
        smem_iterator_B_.add_pointer_offset(slot_stride_B_);
        ++smem_write_stage_;
        if (smem_write_stage_ == kStages)
        {
            smem_iterator_A_.add_pointer_offset(-kStages * slot_stride_A_);
            smem_iterator_B_.add_pointer_offset(-kStages * slot_stride_B_);
            smem_write_stage_ = 0;
        }
    }

    /// Counts the read slot; after the last one the warp's fragment loads go
    /// back to slot 0.
    CUTLASS_HOST_DEVICE
    void advance_read_stage()
    {
        ++smem_read_stage_;
        if (smem_read_stage_ == kStages)
        {
            this->rewind_warp_fragment_loads();
            smem_read_stage_ = 0;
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

        // Prologue: k-tiles 0 .. Stages - 2, one group each.
        CUTLASS_PRAGMA_UNROLL
        for (int stage = 0; stage < kStages - 1; ++stage)
        {
            bool const in_range = stage < gemm_k_iterations;
            iterator_A.clear_mask(!in_range);
            iterator_B.clear_mask(!in_range);
            copy_A(iterator_A, 0, Detail::kCopiesPerStageA);
            copy_B(iterator_B, 0, Detail::kCopiesPerStageB);
            advance_write_stage(iterator_A, iterator_B);
            arch::shim::cp_async_commit_group();
        }

        // The threadblock's scales, once.
        typename IteratorScale::Fragment scale_fragment;
        scale_fragment.clear();
        iterator_scale.load(scale_fragment);
        smem_iterator_scale_.store(scale_fragment);

        accum = src_accum;

        arch::shim::cp_async_wait_group<kStages - 2>();
        arch::shim::block_barrier();

        FragmentScale warp_scales;
        warp_dequantizer_.load(warp_scales);

        typename Base::template WarpFragments<TransformBAfterLDS> fragments;
        this->load_warp_fragments(fragments, 0);

        Operator warp_mma;
        TransformBAfterLDS convert_B;

        // k-tiles not yet issued beyond the prologue's.
        int tiles_to_issue = gemm_k_iterations - (kStages - 1);

        for (int pass = 0; pass < gemm_k_iterations; ++pass)
        {
            bool const issue = tiles_to_issue > 0;
            iterator_A.clear_mask(!issue);
            iterator_B.clear_mask(!issue);

            CUTLASS_PRAGMA_UNROLL
            for (int step = 0; step < kSteps; ++step)
            {
                // Fragments of the next step; after the last step those of step 0
                // of the next slot, which the barrier below has made ready.
                this->load_warp_fragments(fragments, step + 1);
                Base::multiply_step(warp_mma, accum, fragments, step, convert_B, warp_dequantizer_, warp_scales);

                if (step < Detail::kCopyGroups)
                {
                    copy_A(iterator_A, step * Detail::kCopiesPerGroupA, Detail::kCopiesPerGroupA);
                    copy_B(iterator_B, step * Detail::kCopiesPerGroupB, Detail::kCopiesPerGroupB);
                }

                if (step == kSteps - 2)
                {
                    advance_write_stage(iterator_A, iterator_B);
                    --tiles_to_issue;
                    arch::shim::cp_async_commit_group();
                    arch::shim::cp_async_wait_group<kStages - 2>();
                    arch::shim::block_barrier();
                    advance_read_stage();
                }
            }
        }

        // Nothing may be in flight when the caller reuses the shared memory.
        arch::shim::cp_async_commit_group();
        arch::shim::cp_async_wait_group<0>();
        arch::shim::block_barrier();
    }
};

} // namespace threadblock
} // namespace gemm
} // namespace cutlass
