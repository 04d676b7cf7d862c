#pragma once

// Residual-fused mixed-type GEMM kernel:
//
//   D = Unary(Binary(Act(alpha acc + bias), beta C)),  acc = A x dequant(B)
//
// for half activations A, 8-bit or packed 4-bit preprocessed weights B with one
// half scale per column, a bias vector shared by all rows, a residual C and the
// output D (m x n, row-major). The main loop is the plain kernel's; the epilogue
// is CUTLASS's broadcast epilogue with a residual-block output operator. One K
// slice, no workspace.
//
// As in GemmFpAIntB, the host side is plain host/device code and the body is
// compiled only into the images of the kernel's own architecture range.

#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/matrix_coord.h"

#include "cutlass_extensions/gemm/kernel/fpA_intB_gemm.h"

#include <cstdint>

namespace cutlass {
namespace gemm {
namespace kernel {

// Mainloop, Swizzle_: as detail::FpAIntBMainloopHalf.
// ThreadblockEpilogue_: EpilogueWithBroadcast over a single-source output
//   operator (LinearCombinationResidualBlock): source C is the residual, the
//   broadcast vector is the bias, the additional tensor is never stored.
template <typename Mainloop_, typename ThreadblockEpilogue_, typename Swizzle_, typename ArchTag_>
struct GemmFpAIntBWithBroadcast : detail::FpAIntBMainloopHalf<Mainloop_, Swizzle_, ArchTag_>
{
    using Base = detail::FpAIntBMainloopHalf<Mainloop_, Swizzle_, ArchTag_>;
    using Mainloop = Mainloop_;
    using ThreadblockEpilogue = ThreadblockEpilogue_;
    using Swizzle = Swizzle_;
    using ArchTag = ArchTag_;
    // No split-K: the device adapter asks for no workspace.
    static bool const kSerialReduction = false;

    using EpilogueOutputOp = typename ThreadblockEpilogue::OutputOp;
    using OutputTileIterator = typename ThreadblockEpilogue::OutputTileIterator;
    using TensorTileIterator = typename ThreadblockEpilogue::TensorTileIterator;

    using ElementA = typename Base::ElementA;
    using ElementB = typename Base::ElementB;
    using ElementScale = typename Base::ElementScale;
    using ElementC = typename OutputTileIterator::Element;
    using ElementVector = typename ThreadblockEpilogue::ElementVector;
    using ElementTensor = typename TensorTileIterator::Element;

    static int const kAlignmentC = OutputTileIterator::kElementsPerAccess;

    static_assert(ThreadblockEpilogue::kIsSingleSource, "one residual operand");

    // Host argument record, filled field by field by the launchers. The device
    // adapter reads mode, problem_size, batch_count and batch_stride_D.
    struct Arguments
    {
        GemmUniversalMode mode = GemmUniversalMode::kGemm;
        GemmCoord problem_size;
        int batch_count = 1;
        typename EpilogueOutputOp::Params epilogue_params;

        ElementA const* a_ptr = nullptr;
        ElementB const* b_ptr = nullptr;
        ElementScale const* scale_ptr = nullptr;
        ElementC const* c_ptr = nullptr; // residual
        ElementC* d_ptr = nullptr;       // output
        ElementVector const* bias_ptr = nullptr;
        ElementTensor* tensor_ptr = nullptr;

        int64_t a_batch_stride = 0;
        int64_t b_batch_stride = 0;
        int64_t c_batch_stride = 0;
        int64_t batch_stride_D = 0;
        int64_t bias_batch_stride = 0;
        int64_t tensor_batch_stride = 0;

        int lda = 0;
        int ldb = 0;
        int ldc = 0;
        int ldd = 0;
        int ldr = 0;
        int ldt = 0;

        // Not read: the parameter block has no second output operator.
        typename EpilogueOutputOp::Params second_epilogue_params;

        int const* a_gather_indices = nullptr;
        int const* b_gather_indices = nullptr;
        int const* d_scatter_indices = nullptr;
    };

    // Kernel parameter block, passed by value as the kernel's only argument.
    struct Params
    {
        GemmCoord problem_size;
        GemmCoord grid_tiled_shape;
        int swizzle_log2 = 0;
        typename Mainloop::IteratorA::Params a_iterator_params;
        typename Mainloop::IteratorB::Params b_iterator_params;
        typename Mainloop::IteratorScale::Params scale_iterator_params;
        typename OutputTileIterator::Params c_iterator_params;
        typename OutputTileIterator::Params d_iterator_params;
        typename TensorTileIterator::Params tensor_iterator_params;
        typename EpilogueOutputOp::Params epilogue_params;
        int batch_count = 1;
        int k_slice_size = 0;

        ElementA* a_ptr = nullptr;
        ElementB* b_ptr = nullptr;
        ElementC* c_ptr = nullptr;
        ElementScale* scale_ptr = nullptr;
        ElementC* d_ptr = nullptr;
        ElementVector* bias_ptr = nullptr;
        int64_t ldr = 0;
        ElementTensor* tensor_ptr = nullptr;

        int64_t a_batch_stride = 0;
        int64_t b_batch_stride = 0;
        int64_t c_batch_stride = 0;
        int64_t d_batch_stride = 0;
        int64_t bias_batch_stride = 0;
        int64_t tensor_batch_stride = 0;

        int const* a_gather_indices = nullptr;
        int const* b_gather_indices = nullptr;
        int const* d_scatter_indices = nullptr;

        CUTLASS_HOST_DEVICE
        Params() {}

        // The grid shape and K slice come from the device adapter; no checking and
        // no GPU work here. The scales are one row that every K step shares
        // (stride 0).
        CUTLASS_HOST_DEVICE
        Params(Arguments const& args, GemmCoord const& grid_tiled_shape_, int k_slice_size_)
            : problem_size(args.problem_size)
            , grid_tiled_shape(grid_tiled_shape_)
            , swizzle_log2(Swizzle().get_log_tile(grid_tiled_shape_))
            , a_iterator_params(typename Base::LayoutA(args.lda))
            , b_iterator_params(typename Base::LayoutB(args.ldb))
            , scale_iterator_params(typename Base::LayoutScale(0))
            , c_iterator_params(layout::RowMajor(args.ldc))
            , d_iterator_params(layout::RowMajor(args.ldd))
            , tensor_iterator_params(layout::RowMajor(args.ldt))
            , epilogue_params(args.epilogue_params)
            , batch_count(args.batch_count)
            , k_slice_size(k_slice_size_)
            , a_ptr(const_cast<ElementA*>(args.a_ptr))
            , b_ptr(const_cast<ElementB*>(args.b_ptr))
            , c_ptr(const_cast<ElementC*>(args.c_ptr))
            , scale_ptr(const_cast<ElementScale*>(args.scale_ptr))
            , d_ptr(args.d_ptr)
            , bias_ptr(const_cast<ElementVector*>(args.bias_ptr))
            , ldr(args.ldr)
            , tensor_ptr(args.tensor_ptr)
            , a_batch_stride(args.a_batch_stride)
            , b_batch_stride(args.b_batch_stride)
            , c_batch_stride(args.c_batch_stride)
            , d_batch_stride(args.batch_stride_D)
            , bias_batch_stride(args.bias_batch_stride)
            , tensor_batch_stride(args.tensor_batch_stride)
            , a_gather_indices(args.a_gather_indices)
            , b_gather_indices(args.b_gather_indices)
            , d_scatter_indices(args.d_scatter_indices)
        {
        }
    };

    using SharedStorage = typename Base::template SharedStorageWith<ThreadblockEpilogue>;

    // Admission: every 16-byte access must be naturally aligned (the weights to
    // kAlignmentBBytes; a null bias passes) and the row strides of A, B, the
    // residual and the output whole numbers of accesses. With ldc = ldd = n the
    // latter needs n to be a multiple of 8: the epilogue predicates only the first
    // column of each 8-value access.
    CUTLASS_HOST_DEVICE
    static Status can_implement(Arguments const& args)
    {
        int const kAccessBytes = 16;
        bool const aligned
            = Base::mainloop_operands_aligned(args.a_ptr, args.lda, args.b_ptr, args.ldb, args.scale_ptr, 0)
            && detail::is_address_aligned(args.bias_ptr, kAccessBytes)
            && detail::is_address_aligned(args.c_ptr, kAccessBytes)
            && detail::is_address_aligned(args.d_ptr, kAccessBytes) && args.ldc % kAlignmentC == 0
            && args.ldd % kAlignmentC == 0;
        return aligned ? Status::kSuccess : Status::kErrorMisalignedOperand;
    }

    CUTLASS_HOST_DEVICE
    GemmFpAIntBWithBroadcast() {}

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
        Base::run_mainloop(params, params.a_ptr, params.b_ptr, params.scale_ptr, shared_storage.main_loop,
            [&](typename Base::BlockPosition const& at, typename Mainloop::FragmentC const& accumulators) {
                run_epilogue(params, shared_storage, at, accumulators);
            });
    }

    // Residual as source, output as destination, the additional tensor never
    // stored, the bias as broadcast vector.
    CUTLASS_DEVICE
    void run_epilogue(Params const& params, SharedStorage& shared_storage, typename Base::BlockPosition const& at,
        typename Mainloop::FragmentC const& accumulators)
    {
        MatrixCoord const threadblock_offset = at.origin;
        MatrixCoord const extent = params.problem_size.mn();

        OutputTileIterator iterator_C(
            params.c_iterator_params, params.c_ptr, extent, at.thread_idx, threadblock_offset);
        OutputTileIterator iterator_D(
            params.d_iterator_params, params.d_ptr, extent, at.thread_idx, threadblock_offset);
        TensorTileIterator iterator_T(
            params.tensor_iterator_params, params.tensor_ptr, extent, at.thread_idx, threadblock_offset);

        // The broadcast epilogue offsets the vector only by the thread's column in
        // the tile; a null vector reads as zeros.
        ElementVector const* bias
            = params.bias_ptr == nullptr ? nullptr : params.bias_ptr + threadblock_offset.column();

        EpilogueOutputOp output_op(params.epilogue_params);
        ThreadblockEpilogue epilogue(shared_storage.epilogue, at.thread_idx, at.warp_idx, at.lane_idx);
        epilogue(output_op, bias, iterator_D, accumulators, iterator_C, iterator_T, extent, threadblock_offset);
    }
};

} // namespace kernel
} // namespace gemm
} // namespace cutlass
