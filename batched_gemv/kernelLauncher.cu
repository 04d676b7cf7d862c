// Entry point of the batched GEMV and the checks shared by its launchers. This
// unit holds no kernel: the launchers and kernels live in the eight
// weightOnlyBatchedGemvBs<rows>Int<bits>b units.

#include "batched_gemv/kernelLauncher.h"

#include "utils/cuda_utils.h"

#include <cstdint>
#include <stdexcept>

namespace larkspire::kernels {

namespace gemv {

void throw_batch_rows()
{
    throw std::runtime_error("Weight only cuda kernel only supported bs <= 4");
}

namespace {

void require_aligned(const void* address, const char* operand)
{
    auto const value = reinterpret_cast<uintptr_t>(address);
    if (value % 16 != 0)
    {
        throw std::runtime_error(format_message(
            "Weight only cuda kernel requires %s to be 16-byte aligned, got address 0x%llx", operand,
            static_cast<unsigned long long>(value)));
    }
}

} // namespace

bool prepare_launch(const WeightOnlyParams& params, int columns_per_block, int group_size)
{
    if (params.input_type != static_cast<int32_t>(WeightOnlyInputType::Float16))
    {
        throw std::runtime_error("Unknown InputType");
    }
    if (params.n < 0 || params.n % columns_per_block != 0)
    {
        throw std::runtime_error(
            format_message("Weight only cuda kernel requires n to be a non-negative multiple of %d, got n = %d",
                columns_per_block, params.n));
    }
    int const k_multiple = group_size > 64 ? group_size : 64;
    if (params.k < 0 || params.k % k_multiple != 0)
    {
        throw std::runtime_error(
            format_message("Weight only cuda kernel requires k to be a non-negative multiple of %d, got k = %d",
                k_multiple, params.k));
    }
    // Read with 16-byte loads; the other operands are read 2 bytes at a time.
    require_aligned(params.weight, "weight");
    require_aligned(params.input, "input");
    if (params.input_scales != nullptr)
    {
        require_aligned(params.input_scales, "input_scales");
    }
    return params.n > 0;
}

void check_launch()
{
    static_assert(__LINE__ + 1 == kLaunchCheckLine, "kLaunchCheckLine is the line of the check below");
    MC_CHECK_CUDA_AT(cudaGetLastError(), kLaunchCheckLine);
}

template <WeightOnlyQuantType WeightWidth>
void launch_per_channel(const WeightOnlyParams& params, cudaStream_t stream)
{
    for_batch_rows(params.m,
        [&](auto rows)
        {
            constexpr int kRows = decltype(rows)::value;
            constexpr GemvShape kShape = per_channel_shape(WeightWidth, kRows);
            WeightOnlyBatchedGemvKernelLauncher<WeightWidth, WeightOnlyPerChannel, IdentityActivation, false, false,
                kShape.column_groups, kRows, kShape.threads>::run(params, stream);
        });
}

} // namespace gemv

void weight_only_batched_gemv_launcher(const WeightOnlyParams& params, cudaStream_t stream)
{
    switch (params.scale_kind)
    {
    case static_cast<int32_t>(WeightOnlyScaleKind::PerChannel):
        switch (params.weight_width)
        {
        case static_cast<int32_t>(WeightOnlyQuantType::FourBit):
            gemv::launch_per_channel<WeightOnlyQuantType::FourBit>(params, stream);
            break;
        case static_cast<int32_t>(WeightOnlyQuantType::EightBit):
            gemv::launch_per_channel<WeightOnlyQuantType::EightBit>(params, stream);
            break;
        default: throw std::runtime_error("Unknown QuantType");
        }
        break;
    case static_cast<int32_t>(WeightOnlyScaleKind::GroupWise):
        gemv::for_batch_rows(params.m,
            [&](auto rows)
            {
                constexpr int kRows = decltype(rows)::value;
                constexpr gemv::GemvShape kShape = gemv::group_wise_shape(kRows);
                select_groupwise_weight_only<kShape.column_groups, kRows, kShape.threads>(params, stream);
            });
        break;
    default: throw std::runtime_error("Unknown ScaleKind");
    }
}

} // namespace larkspire::kernels
