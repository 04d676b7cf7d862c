#pragma once

// Batched GEMV for one to four activation rows: the entry point, its dispatch
// chain from the run-time values of the record to one launcher instantiation,
// and the launcher template (its instances live in the eight kernel units).

#include "batched_gemv/common.h"

#include <cuda_runtime_api.h>

#include <stdexcept>
#include <type_traits>

namespace larkspire::kernels {

// Multiplies params.m (1 to 4) rows of activations by the weight and queues the
// kernel on `stream`. Throws std::runtime_error for records it cannot serve,
// before anything is launched, and for a launch that the runtime refuses.
void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream);

// Launches weight_only_batched_gemv_wrapper<__half, WeightWidth, ScaleTag, ActivationTag, HasZeros, HasBias,
// HasInputScales, ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock> with HasInputScales = (input_scales != null):
// a grid of n / Nb blocks of ThreadsPerBlock threads, Nb = ColumnGroupsPerBlock * (4 for 4-bit, 2 for 8-bit
// weights) columns per block, and 4 * (ThreadsPerBlock / 32) * BatchRows * Nb bytes of dynamic shared memory.
template <WeightOnlyQuantType WeightWidth, typename ScaleTag, typename ActivationTag, bool HasZeros, bool HasBias,
    int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
struct WeightOnlyBatchedGemvKernelLauncher
{
    static void run(const WeightOnlyParams& params, cudaStream_t stream);
};

namespace gemv {

// Block shape of one row count: column groups per block and threads per block.
struct GemvShape
{
    int column_groups;
    int threads;
};

constexpr GemvShape per_channel_shape(WeightOnlyQuantType width, int rows)
{
    if (width == WeightOnlyQuantType::FourBit)
    {
        return rows == 1 ? GemvShape{1, 192}
            : rows == 2  ? GemvShape{2, 128}
            : rows == 3  ? GemvShape{2, 256}
                         : GemvShape{4, 256};
    }
    return GemvShape{2, 256};
}

constexpr GemvShape group_wise_shape(int rows)
{
    return rows <= 2 ? GemvShape{2, 256} : GemvShape{2, 128};
}

// Line that the launch check reports: the line of the check in kernelLauncher.cu.
inline constexpr int kLaunchCheckLine = 68;

// The checks every launcher makes before it launches: the element type, n and
// k against what its kernels read whole (n a non-negative multiple of the
// block's columns, k a non-negative multiple of 64 and of the group size), and
// 16-byte alignment of the operands read 16 bytes at a time (weight, input and,
// when given, input_scales). Returns false when there is nothing to compute (n = 0).
bool prepare_launch(const WeightOnlyParams& params, int columns_per_block, int group_size);

// Throws the CUDA status report when the runtime refused the launch just made.
void check_launch();

[[noreturn]] void throw_batch_rows();

// Calls f(std::integral_constant<int, m>) for m = 1 to 4; throws for any other m.
template <typename F>
void for_batch_rows(int m, F&& f)
{
    switch (m)
    {
    case 1: f(std::integral_constant<int, 1>{}); break;
    case 2: f(std::integral_constant<int, 2>{}); break;
    case 3: f(std::integral_constant<int, 3>{}); break;
    case 4: f(std::integral_constant<int, 4>{}); break;
    default: throw_batch_rows();
    }
}

} // namespace gemv

template <WeightOnlyQuantType WeightWidth, typename ScaleTag, int ColumnGroupsPerBlock, int BatchRows,
    int ThreadsPerBlock>
void select_activation(const WeightOnlyParams& params, cudaStream_t stream)
{
    if (params.activation != static_cast<int32_t>(WeightOnlyActivationKind::Identity))
    {
        throw std::runtime_error("Use unsupported activation");
    }
    bool const zeros = params.zeros != nullptr;
    bool const bias = params.bias != nullptr;
    if (zeros && bias)
    {
        WeightOnlyBatchedGemvKernelLauncher<WeightWidth, ScaleTag, IdentityActivation, true, true,
            ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else if (zeros)
    {
        WeightOnlyBatchedGemvKernelLauncher<WeightWidth, ScaleTag, IdentityActivation, true, false,
            ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else if (bias)
    {
        WeightOnlyBatchedGemvKernelLauncher<WeightWidth, ScaleTag, IdentityActivation, false, true,
            ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
    else
    {
        WeightOnlyBatchedGemvKernelLauncher<WeightWidth, ScaleTag, IdentityActivation, false, false,
            ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>::run(params, stream);
    }
}

template <typename ScaleTag, int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
void select_quant_type(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.weight_width)
    {
    case static_cast<int32_t>(WeightOnlyQuantType::FourBit):
        select_activation<WeightOnlyQuantType::FourBit, ScaleTag, ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>(
            params, stream);
        break;
    case static_cast<int32_t>(WeightOnlyQuantType::EightBit):
        select_activation<WeightOnlyQuantType::EightBit, ScaleTag, ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>(
            params, stream);
        break;
    default: throw std::runtime_error("Unknown QuantType");
    }
}

template <int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
void select_groupwise_weight_only(const WeightOnlyParams& params, cudaStream_t stream)
{
    if (params.scale_kind == static_cast<int32_t>(WeightOnlyScaleKind::GroupWise) && params.group_size == 64)
    {
        select_quant_type<WeightOnlyGroupWise<64>, ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>(params, stream);
    }
    else if (params.scale_kind == static_cast<int32_t>(WeightOnlyScaleKind::GroupWise) && params.group_size == 128)
    {
        select_quant_type<WeightOnlyGroupWise<128>, ColumnGroupsPerBlock, BatchRows, ThreadsPerBlock>(params, stream);
    }
    else
    {
        throw std::runtime_error("Only support groupwise weight only for gs=64/128");
    }
}

} // namespace larkspire::kernels
