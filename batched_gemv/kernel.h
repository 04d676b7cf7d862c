/*
 * Queues a grid of thread blocks from the host and runs each block on the device. The launcher's
 * run() checks the record, turns the null test on input_scales into a template argument and calls
 * launch_kernel, which sizes the grid and shared memory and starts the kernel. In the kernel each
 * thread sums its own weight slices, each warp reduces those sums, and the warps meet in shared
 * memory, where the first threads write the outputs. Host and device name the same GemvBlock type,
 * so the shared-memory size and index layout agree.
 */
#pragma once

// The batched-GEMV kernel and the definition of its launcher, included by the
// eight kernel units, each of which instantiates the launchers of one row
// count and weight width with LARKSPIRE_GEMV_KERNEL_UNIT.

#include "batched_gemv/gemv_block.h"
#include "batched_gemv/kernelLauncher.h"

#include <type_traits>

namespace larkspire::kernels {

// Block b computes the columns b * Nb to b * Nb + Nb - 1 of all BatchRows rows
// of the output (see gemv_block.h for the work split and the reduction order).
template <typename Element, WeightOnlyQuantType WeightWidth, typename ScaleTag, typename ActivationTag, bool HasZeros,
    bool HasBias, bool HasInputScales, int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
__global__ void weight_only_batched_gemv_wrapper(const uint8_t* weight, const Element* scales, const Element* zeros,
    const Element* input, const Element* input_scales, const Element* bias, Element* output, const int n, const int k)
{
    // Block::Args holds __half pointers and load_half reads 16 bits per element, so no other
    // Element could be passed on.
    static_assert(std::is_same_v<Element, __half>, "half-precision activations only");
    using Block = gemv::GemvBlock<WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, HasInputScales,
        ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>;

    typename Block::Args const args{weight, scales, zeros, input, input_scales, bias, output, n, k};
    constexpr int kI = Block::Format::kInterleave;
    // Only the columns of this thread's own group: with 4-bit weights and two groups, 4 of the
    // block's 8 columns.
    float sums[BatchRows][kI];
    // A thread whose first slice lies past the end still yields zeros. With k = 64 and 8-bit
    // weights there are 4 slices, so lanes 4 to 31 add 0.
    Block::thread_sums(args, static_cast<int>(blockIdx.x), static_cast<int>(threadIdx.x), sums);
    // The exchange names all 32 lanes in its mask, so no thread may return before this call, even
    // one that had no slice.
    Block::reduce_warp(sums);

    // Sized at launch by kSharedBytes: 4-bit weights, 4 rows, 2 groups and 128 threads give 4
    // warps of 32 floats, 512 bytes.
    extern __shared__ float warp_sums[];
    Block::store_warp_sums(warp_sums, static_cast<int>(threadIdx.x), sums);
    // finish() reads the slots of every warp, so all lane 0 stores must be complete first.
    __syncthreads();
    // The thread index doubles as the output index: with 8 columns per block, thread 13 writes row
    // 1, column 5.
    Block::finish(warp_sums, args, static_cast<int>(blockIdx.x), static_cast<int>(threadIdx.x));
}

namespace gemv {

// Expects a record that prepare_launch accepted, since the grid division below would silently drop
// leftover columns.
template <WeightOnlyQuantType WeightWidth, typename ScaleTag, typename ActivationTag, bool HasZeros, bool HasBias,
    bool HasInputScales, int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
void launch_kernel(const WeightOnlyParams& params, cudaStream_t stream)
{
    using Block = GemvBlock<WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, HasInputScales,
        ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>;
    // For example, n = 4096 with 8 columns per block gives 512 blocks.
    dim3 const grid(static_cast<unsigned>(params.n / Block::kColumns));
    // The arguments are copied at launch, so the record may go afterwards, but the buffers must
    // outlive the queued kernel.
    weight_only_batched_gemv_wrapper<__half, WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, HasInputScales,
        ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock><<<grid, ThreadsPerBlock, Block::kSharedBytes, stream>>>(
        params.weight, params.scales, params.zeros, params.input, params.input_scales, params.bias, params.output,
        params.n, params.k);
    // Must directly follow the launch it reports on; the kernel may still be pending when it
    // returns.
    check_launch();
}

} // namespace gemv

template <WeightOnlyQuantType WeightWidth, typename ScaleTag, typename ActivationTag, bool HasZeros, bool HasBias,
    int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
void WeightOnlyBatchedGemvKernelLauncher<WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, ColumnGroupsPerBlock,
    BatchRows, ThreadsPerBlock>::run(const WeightOnlyParams& params, cudaStream_t stream)
{
    // Computed without GemvBlock, whose type also needs HasInputScales, not yet chosen here.
    constexpr int kColumns = gemv::WeightFormat<WeightWidth>::kInterleave * ColumnGroupsPerBlock;
    if (!gemv::prepare_launch(params, kColumns, ScaleTag::kGroupSize))
    {
        return;
    }
    // The false variant contains no load of input_scales, so the null pointer is never read.
    if (params.input_scales != nullptr)
    {
        gemv::launch_kernel<WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, true, ColumnGroupsPerBlock,
            BatchRows, ThreadsPerBlock>(params, stream);
    }
    else
    {
        gemv::launch_kernel<WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias, false, ColumnGroupsPerBlock,
            BatchRows, ThreadsPerBlock>(params, stream);
    }
}

} // namespace larkspire::kernels

// The shape functions are evaluated at compile time, and their results must equal the shape the
// dispatch chain asks for, because run() is defined only here and a mismatch would fail to link.
// The last instantiation leaves its semicolon to the user of the macro.
#define LARKSPIRE_GEMV_GROUP_WISE_LAUNCHERS(WIDTH, ROWS, GROUP)                                                        \
    template struct larkspire::kernels::WeightOnlyBatchedGemvKernelLauncher<WIDTH,                                     \
        larkspire::kernels::WeightOnlyGroupWise<GROUP>, larkspire::kernels::IdentityActivation, true, true,            \
        larkspire::kernels::gemv::group_wise_shape(ROWS).column_groups, ROWS,                                          \
        larkspire::kernels::gemv::group_wise_shape(ROWS).threads>;                                                     \
    template struct larkspire::kernels::WeightOnlyBatchedGemvKernelLauncher<WIDTH,                                     \
        larkspire::kernels::WeightOnlyGroupWise<GROUP>, larkspire::kernels::IdentityActivation, true, false,           \
        larkspire::kernels::gemv::group_wise_shape(ROWS).column_groups, ROWS,                                          \
        larkspire::kernels::gemv::group_wise_shape(ROWS).threads>;                                                     \
    template struct larkspire::kernels::WeightOnlyBatchedGemvKernelLauncher<WIDTH,                                     \
        larkspire::kernels::WeightOnlyGroupWise<GROUP>, larkspire::kernels::IdentityActivation, false, true,           \
        larkspire::kernels::gemv::group_wise_shape(ROWS).column_groups, ROWS,                                          \
        larkspire::kernels::gemv::group_wise_shape(ROWS).threads>;                                                     \
    template struct larkspire::kernels::WeightOnlyBatchedGemvKernelLauncher<WIDTH,                                     \
        larkspire::kernels::WeightOnlyGroupWise<GROUP>, larkspire::kernels::IdentityActivation, false, false,          \
        larkspire::kernels::gemv::group_wise_shape(ROWS).column_groups, ROWS,                                          \
        larkspire::kernels::gemv::group_wise_shape(ROWS).threads>

// The nine launchers (18 kernels) of one row count and weight width: per-channel,
// and group-wise for both group sizes with every zero-point and bias combination.
#define LARKSPIRE_GEMV_KERNEL_UNIT(WIDTH, ROWS)                                                                        \
    template struct larkspire::kernels::WeightOnlyBatchedGemvKernelLauncher<WIDTH,                                     \
        larkspire::kernels::WeightOnlyPerChannel, larkspire::kernels::IdentityActivation, false, false,                \
        larkspire::kernels::gemv::per_channel_shape(WIDTH, ROWS).column_groups, ROWS,                                  \
        larkspire::kernels::gemv::per_channel_shape(WIDTH, ROWS).threads>;                                             \
    LARKSPIRE_GEMV_GROUP_WISE_LAUNCHERS(WIDTH, ROWS, 64);                                                              \
    LARKSPIRE_GEMV_GROUP_WISE_LAUNCHERS(WIDTH, ROWS, 128)
