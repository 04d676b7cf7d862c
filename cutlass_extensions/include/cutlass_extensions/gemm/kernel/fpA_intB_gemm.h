#pragma once

// Mixed-type GEMM kernel: D = epilogue(A x dequant(B)) for half activations and
// 8-bit or packed 4-bit preprocessed weights with one half scale per column,
// with serial split-K over per-tile semaphores.
//
// The host side (argument record, parameter block, alignment test) is plain
// host/device code; the kernel body is compiled only into the images of the
// kernel's own architecture range and is empty everywhere else.

#include "cutlass/cutlass.h"
#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"
#include "cutlass/platform/platform.h"
#include "cutlass/semaphore.h"

#include <cstdint>

namespace cutlass {
namespace gemm {
namespace kernel {

namespace detail {

// End of the images that carry Sm70 bodies. A test-only unit that compiles the
// Volta device code for 7.5, where no product image has it, defines
// MARROW_SM70_BODIES_IN_SM75_IMAGE; no library unit does. The macro changes only
// the unit's device pass: its host code is token for token that of every other
// unit, and its device code is a module of its own (the build links no device
// code across units), so one program may hold such units beside the library's.
#if defined(MARROW_SM70_BODIES_IN_SM75_IMAGE) && defined(__CUDA_ARCH__)
constexpr int kSm70BodiesEnd = 760;
#else
constexpr int kSm70BodiesEnd = 750;
#endif

// The images (__CUDA_ARCH__ from kMin up to kEnd) that carry the body of a
// kernel built for KernelArch: Sm80 kernels run on 8.0 to 8.9, Sm75 kernels on
// 7.5 to 7.9, Sm70 kernels on 7.0 to 7.4.
template <typename KernelArch>
struct ArchRange
{
    static constexpr int kMin = KernelArch::kMinComputeCapability * 10;
    static constexpr int kEnd = KernelArch::kMinComputeCapability == 70
        ? kSm70BodiesEnd
        : (KernelArch::kMinComputeCapability / 10 + 1) * 100;
};

CUTLASS_HOST_DEVICE
bool is_address_aligned(void const* pointer, int bytes)
{
    return reinterpret_cast<uintptr_t>(pointer) % static_cast<uintptr_t>(bytes) == 0;
}

// What every mixed-type kernel shares: the main loop's operand types and access
// widths, and the main-loop half of a threadblock's work (tile, K range, weight
// view, scale row, main loop). The kernels add their argument records,
// parameter blocks and epilogues.
//
// Mainloop: threadblock main loop with IteratorA, IteratorB (interleaved
//   column-major view of the weights on Sm75/Sm80, row-major on Sm70),
//   IteratorScale, SharedStorage, FragmentC and
//   operator()(k_iterations, accum, iterator_A, iterator_B, iterator_scale, accum).
// Swizzle: threadblock swizzle (identity with a grouping of 1).
template <typename Mainloop_, typename Swizzle_, typename ArchTag_>
struct FpAIntBMainloopHalf
{
    using Mainloop = Mainloop_;
    using Swizzle = Swizzle_;
    using ArchTag = ArchTag_;

    using ElementA = typename Mainloop::IteratorA::Element;
    using LayoutA = typename Mainloop::IteratorA::Layout;
    using ElementB = typename Mainloop::IteratorB::Element;
    using LayoutB = typename Mainloop::IteratorB::Layout;
    using ElementScale = typename Mainloop::IteratorScale::Element;
    using LayoutScale = typename Mainloop::IteratorScale::Layout;

    using ThreadblockShape = typename Mainloop::Shape;
    using WarpCount = typename Mainloop::WarpCount;
    static int const kThreadCount = 32 * WarpCount::kCount;

    // Elements per access of each main-loop operand.
    static int const kAlignmentA = Mainloop::IteratorA::AccessType::kElements;
    static int const kAlignmentB = Mainloop::IteratorB::AccessType::kElements;
    static int const kAlignmentScale = 8;

    // Weight columns interleaved in one column of the weight view: the B iterator's
    // tile is kInterleave * 64 view rows deep (1 on Sm70, whose weights are row-major).
    static int const kInterleave = Mainloop::IteratorB::Shape::kRow / ThreadblockShape::kK;

    // A K slice is a multiple of 128 bits of the narrower operand element.
    static int const kSplitKAlignment
        = 128 / (sizeof_bits<ElementA>::value < sizeof_bits<ElementB>::value ? sizeof_bits<ElementA>::value
                                                                               : sizeof_bits<ElementB>::value);

    // Byte alignment of the weight base address.
    static int const kAlignmentBBytes
        = platform::is_same<ArchTag, arch::Sm70>::value ? 8 : (sizeof_bits<ElementB>::value == 4 ? 32 : 16);

    // Whether the device image being compiled carries kernel bodies for ArchTag.
    CUTLASS_HOST_DEVICE
    static constexpr bool body_in_this_image()
    {
#if defined(__CUDA_ARCH__)
        return __CUDA_ARCH__ >= ArchRange<ArchTag>::kMin && __CUDA_ARCH__ < ArchRange<ArchTag>::kEnd;
#else
        return false;
#endif
    }

    // The main-loop operands allow whole, naturally aligned 16-byte accesses
    // (weights: kAlignmentBBytes), with leading dimensions of whole accesses.
    CUTLASS_HOST_DEVICE
    static bool mainloop_operands_aligned(
        void const* a, int64_t lda, void const* b, int64_t ldb, void const* scale, int64_t ld_scale)
    {
        int const kAccessBytes = 16;
        return is_address_aligned(a, kAccessBytes) && is_address_aligned(b, kAlignmentBBytes)
            && is_address_aligned(scale, kAccessBytes) && lda % kAlignmentA == 0 && ldb % kAlignmentB == 0
            && ld_scale % kAlignmentScale == 0;
    }

    // First row and column of a tile.
    CUTLASS_HOST_DEVICE
    static MatrixCoord tile_origin(GemmCoord const& tile)
    {
        return MatrixCoord{tile.m() * ThreadblockShape::kM, tile.n() * ThreadblockShape::kN};
    }

    // Shared storage of a kernel over this main loop and Epilogue: the epilogue
    // reuses the main loop's memory once the main loop is done.
    template <typename Epilogue>
    union SharedStorageWith
    {
        typename Mainloop::SharedStorage main_loop;
        typename Epilogue::SharedStorage epilogue;
    };

    // Where a threadblock works and which thread of it runs.
    struct BlockPosition
    {
        GemmCoord tile;      // row tile, column tile, K slice
        MatrixCoord origin;  // first row and column of the tile
        int thread_idx;
        int warp_idx;
        int lane_idx;
    };

    // The main-loop half of one threadblock: maps the block to its tile and K
    // slice, runs the main loop and hands the tile's float accumulators (scales
    // applied) to epilogue(BlockPosition const&, FragmentC const&). A block
    // outside the grid of tiles has nothing to do and returns at once.
    // KernelParams: problem_size, grid_tiled_shape, swizzle_log2, k_slice_size and
    // the a_, b_ and scale_iterator_params of the main loop's iterators.
    template <typename KernelParams, typename Epilogue>
    CUTLASS_DEVICE static void run_mainloop(KernelParams const& params, ElementA* ptr_A, ElementB* ptr_B,
        ElementScale* ptr_scale, typename Mainloop::SharedStorage& shared_storage, Epilogue&& epilogue)
    {
        GemmCoord const tile = Swizzle().get_tile_offset(params.swizzle_log2);

        if (params.grid_tiled_shape.m() <= tile.m() || params.grid_tiled_shape.n() <= tile.n())
        {
            return;
        }

        // The block's K range: its slice, cut at k.
        int const k_begin = tile.k() * params.k_slice_size;
        int const k_slice_end = (tile.k() + 1) * params.k_slice_size;
        int const k_end = k_slice_end < params.problem_size.k() ? k_slice_end : params.problem_size.k();
        int const k_iterations = (k_end - k_begin + ThreadblockShape::kK - 1) / ThreadblockShape::kK;

        MatrixCoord const origin = tile_origin(tile);

        int const thread_idx = threadIdx.x;
        int const warp_idx = canonical_warp_idx_sync();
        int const lane_idx = threadIdx.x % 32;

        typename Mainloop::IteratorA iterator_A(params.a_iterator_params, ptr_A, {params.problem_size.m(), k_end},
            thread_idx, MatrixCoord{origin.row(), k_begin});

        // The weight view holds kInterleave columns per view column, each 64-row
        // block of them one after the other.
        typename Mainloop::IteratorB iterator_B(params.b_iterator_params, ptr_B,
            {k_end * kInterleave, params.problem_size.n() / kInterleave}, thread_idx,
            MatrixCoord{k_begin * kInterleave, origin.column() / kInterleave});

        typename Mainloop::IteratorScale iterator_scale(params.scale_iterator_params, ptr_scale,
            {1, params.problem_size.n()}, thread_idx, MatrixCoord{0, origin.column()});

        Mainloop mainloop(shared_storage, thread_idx, warp_idx, lane_idx);

        typename Mainloop::FragmentC accumulators;
        accumulators.clear();

        // An empty K range (k = 0) runs no main loop at all.
        if (k_iterations > 0)
        {
            mainloop(k_iterations, accumulators, iterator_A, iterator_B, iterator_scale, accumulators);
        }

        epilogue(BlockPosition{tile, origin, thread_idx, warp_idx, lane_idx}, accumulators);
    }
};

} // namespace detail

// Mainloop, Swizzle_: as detail::FpAIntBMainloopHalf.
// ThreadblockEpilogue_: threadblock epilogue over the output operator.
template <typename Mainloop_, typename ThreadblockEpilogue_, typename Swizzle_, typename ArchTag_,
    bool SerialReduction_>
struct GemmFpAIntB : detail::FpAIntBMainloopHalf<Mainloop_, Swizzle_, ArchTag_>
{
    using Base = detail::FpAIntBMainloopHalf<Mainloop_, Swizzle_, ArchTag_>;
    using Mainloop = Mainloop_;
    using ThreadblockEpilogue = ThreadblockEpilogue_;
    using Swizzle = Swizzle_;
    using ArchTag = ArchTag_;
    static bool const kSerialReduction = SerialReduction_;

    using EpilogueOutputOp = typename ThreadblockEpilogue::OutputOp;
    using OutputTileIterator = typename ThreadblockEpilogue::OutputTileIterator;

    using ElementC = typename OutputTileIterator::Element;
    using LayoutC = typename OutputTileIterator::Layout;

    static int const kAlignmentC = OutputTileIterator::kElementsPerAccess;

    // Host argument record, filled field by field by the launcher.
    struct Arguments
    {
        GemmUniversalMode mode = GemmUniversalMode::kGemm;
        GemmCoord problem_size;
        typename Mainloop::IteratorA::TensorRef a_ref;
        typename Mainloop::IteratorB::TensorRef b_ref;
        typename Mainloop::IteratorScale::TensorRef scale_ref;
        typename OutputTileIterator::TensorRef c_ref;
        typename OutputTileIterator::TensorRef d_ref;
        // Split-K factor: the number of K slices asked for.
        int batch_count = 1;
        typename EpilogueOutputOp::Params epilogue_params;
        int const* a_gather_indices = nullptr;
        int const* b_gather_indices = nullptr;
        int const* d_scatter_indices = nullptr;
        int batch_stride_D = 0;
    };

    // Kernel parameter block, passed by value as the kernel's only argument.
    struct Params
    {
        GemmCoord problem_size;
        GemmCoord grid_tiled_shape;
        int swizzle_log2 = 0;
        typename Mainloop::IteratorA::Params a_iterator_params;
        typename Mainloop::IteratorA::TensorRef a_ref;
        typename Mainloop::IteratorB::Params b_iterator_params;
        typename Mainloop::IteratorB::TensorRef b_ref;
        typename Mainloop::IteratorScale::Params scale_iterator_params;
        typename Mainloop::IteratorScale::TensorRef scale_ref;
        typename OutputTileIterator::Params c_iterator_params;
        typename OutputTileIterator::TensorRef c_ref;
        typename OutputTileIterator::Params d_iterator_params;
        typename OutputTileIterator::TensorRef d_ref;
        typename EpilogueOutputOp::Params epilogue_params;
        int* split_k_semaphores = nullptr;
        int k_slice_size = 0;
        int const* a_gather_indices = nullptr;
        int const* b_gather_indices = nullptr;
        int const* d_scatter_indices = nullptr;

        CUTLASS_HOST_DEVICE
        Params() {}

        // The grid shape, K slice and workspace come from the device adapter; no
        // checking and no GPU work here.
        CUTLASS_HOST_DEVICE
        Params(Arguments const& args, GemmCoord const& grid_tiled_shape_, int k_slice_size_, void* workspace)
            : problem_size(args.problem_size)
            , grid_tiled_shape(grid_tiled_shape_)
            , swizzle_log2(Swizzle().get_log_tile(grid_tiled_shape_))
            , a_iterator_params(args.a_ref.layout())
            , a_ref(args.a_ref)
            , b_iterator_params(args.b_ref.layout())
            , b_ref(args.b_ref)
            , scale_iterator_params(args.scale_ref.layout())
            , scale_ref(args.scale_ref)
            , c_iterator_params(args.c_ref.layout())
            , c_ref(args.c_ref)
            , d_iterator_params(args.d_ref.layout())
            , d_ref(args.d_ref)
            , epilogue_params(args.epilogue_params)
            , split_k_semaphores(static_cast<int*>(workspace))
            , k_slice_size(k_slice_size_)
            , a_gather_indices(args.a_gather_indices)
            , b_gather_indices(args.b_gather_indices)
            , d_scatter_indices(args.d_scatter_indices)
        {
        }
    };

    using SharedStorage = typename Base::template SharedStorageWith<ThreadblockEpilogue>;

    // Static feasibility of the operands: every 16-byte access must be naturally
    // aligned (a null source passes), and every leading dimension must be a whole
    // number of accesses.
    CUTLASS_HOST_DEVICE
    static Status check_alignment(Arguments const& args)
    {
        int const kAccessBytes = 16;
        bool const aligned = Base::mainloop_operands_aligned(args.a_ref.data(), args.a_ref.stride(0),
                                 args.b_ref.data(), args.b_ref.stride(0), args.scale_ref.data(),
                                 args.scale_ref.stride(0))
            && detail::is_address_aligned(args.c_ref.data(), kAccessBytes)
            && detail::is_address_aligned(args.d_ref.data(), kAccessBytes) && args.c_ref.stride(0) % kAlignmentC == 0
            && args.d_ref.stride(0) % kAlignmentC == 0;
        return aligned ? Status::kSuccess : Status::kErrorMisalignedOperand;
    }

    // The kernel's admission rule, as the device adapter asks for it.
    CUTLASS_HOST_DEVICE
    static Status can_implement(Arguments const& args)
    {
        return check_alignment(args);
    }

    CUTLASS_HOST_DEVICE
    GemmFpAIntB() {}

    // Entry from cutlass::Kernel. Images outside the kernel's architecture range
    // carry an empty body.
    CUTLASS_DEVICE
    void operator()(Params const& params, SharedStorage& shared_storage)
    {
        if constexpr (Base::body_in_this_image())
        {
            run_kernel(params, shared_storage);
        }
    }

private:
    CUTLASS_DEVICE
    void run_kernel(Params const& params, SharedStorage& shared_storage)
    {
        Base::run_mainloop(params, params.a_ref.data(), params.b_ref.data(), params.scale_ref.data(),
            shared_storage.main_loop,
            [&](typename Base::BlockPosition const& at, typename Mainloop::FragmentC const& accumulators) {
                run_epilogue(params, shared_storage, at, accumulators);
            });
    }

    CUTLASS_DEVICE
    void run_epilogue(Params const& params, SharedStorage& shared_storage, typename Base::BlockPosition const& at,
        typename Mainloop::FragmentC const& accumulators)
    {
        GemmCoord const tile = at.tile;
        int const thread_idx = at.thread_idx;

        EpilogueOutputOp output_op(params.epilogue_params);

        bool const serial_split = kSerialReduction && params.grid_tiled_shape.k() > 1;
        int const tile_index = tile.m() + tile.n() * params.grid_tiled_shape.m();
        Semaphore semaphore(params.split_k_semaphores + tile_index, thread_idx);

        if (serial_split)
        {
            semaphore.fetch();
            output_op.set_k_partition(tile.k(), params.grid_tiled_shape.k());
        }

        MatrixCoord const threadblock_offset = at.origin;
        OutputTileIterator iterator_C(
            params.c_iterator_params, params.c_ref.data(), params.problem_size.mn(), thread_idx, threadblock_offset);
        OutputTileIterator iterator_D(
            params.d_iterator_params, params.d_ref.data(), params.problem_size.mn(), thread_idx, threadblock_offset);

        // A missing bias reads as zero: every load of the source is switched off,
        // and the epilogue's source fragment starts cleared.
        if (params.c_ref.data() == nullptr)
        {
            iterator_C.clear_mask();
        }

        ThreadblockEpilogue epilogue(shared_storage.epilogue, thread_idx, at.warp_idx, at.lane_idx);

        if (serial_split)
        {
            // Later slices add to what the earlier ones left in D.
            if (tile.k() > 0)
            {
                iterator_C = iterator_D;
            }
            semaphore.wait(tile.k());
        }

        epilogue(output_op, iterator_D, accumulators, iterator_C);

        if (serial_split)
        {
            int const next = tile.k() + 1 == params.grid_tiled_shape.k() ? 0 : tile.k() + 1;
            semaphore.release(next);
        }
    }
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
