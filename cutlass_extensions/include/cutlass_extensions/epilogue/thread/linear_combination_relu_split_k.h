#pragma once

// CUTLASS's LinearCombinationRelu with its 32-byte parameter record (alpha,
// beta, threshold, 4 unused bytes, the pointer to alpha, the pointer to beta),
// made safe for serial split-K: a slice other than the last stores the plain
// linear combination. CUTLASS's own operator disables the ReLU of those slices
// by setting its threshold to NaN, which its NaN-propagating maximum turns into
// NaN results; here those slices use CUTLASS's LinearCombination instead.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_relu.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/numeric_conversion.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename ElementOutput_, int Count, typename ElementAccumulator_ = ElementOutput_,
    typename ElementCompute_ = ElementOutput_, ScaleType::Kind Scale = ScaleType::Default,
    FloatRoundStyle Round = FloatRoundStyle::round_to_nearest>
class LinearCombinationReluSplitK
{
public:
    using Relu = LinearCombinationRelu<ElementOutput_, Count, ElementAccumulator_, ElementCompute_, Scale, Round>;
    using Linear = LinearCombination<ElementOutput_, Count, ElementAccumulator_, ElementCompute_, Scale, Round>;

    using ElementOutput = typename Relu::ElementOutput;
    using ElementAccumulator = typename Relu::ElementAccumulator;
    using ElementCompute = typename Relu::ElementCompute;
    using FragmentOutput = typename Relu::FragmentOutput;
    using FragmentAccumulator = typename Relu::FragmentAccumulator;
    using FragmentCompute = typename Relu::FragmentCompute;
    using FragmentSource = typename Relu::FragmentSource;
    using Params = typename Relu::Params;

    static int const kCount = Relu::kCount;
    static ScaleType::Kind const kScale = Relu::kScale;
    static FloatRoundStyle const kRound = Relu::kRound;
    static bool const kIsHeavy = Relu::kIsHeavy;

private:
    Relu relu_;
    Linear linear_;
    bool skip_activation_;

    CUTLASS_HOST_DEVICE
    static typename Linear::Params linear_params(Params const& params)
    {
        typename Linear::Params linear;
        linear.alpha = params.alpha;
        linear.beta = params.beta;
        linear.alpha_ptr = params.alpha_ptr;
        linear.beta_ptr = params.beta_ptr;
        return linear;
    }

public:
    CUTLASS_HOST_DEVICE
    explicit LinearCombinationReluSplitK(Params const& params)
        : relu_(params)
        , linear_(linear_params(params))
        , skip_activation_(false)
    {
    }

    CUTLASS_HOST_DEVICE
    bool is_source_needed() const
    {
        return skip_activation_ ? linear_.is_source_needed() : relu_.is_source_needed();
    }

    /// Every slice after the first adds its source unscaled; only the last
    /// slice applies the ReLU.
    CUTLASS_HOST_DEVICE
    void set_k_partition(int k_partition, int k_partition_count)
    {
        if (k_partition == k_partition_count - 1)
        {
            relu_.set_k_partition(k_partition, k_partition_count);
            skip_activation_ = false;
        }
        else
        {
            linear_.set_k_partition(k_partition, k_partition_count);
            skip_activation_ = true;
        }
    }

    CUTLASS_HOST_DEVICE
    FragmentOutput operator()(FragmentAccumulator const& accumulator, FragmentSource const& source) const
    {
        return skip_activation_ ? linear_(accumulator, source) : relu_(accumulator, source);
    }

    CUTLASS_HOST_DEVICE
    FragmentOutput operator()(FragmentAccumulator const& accumulator) const
    {
        return skip_activation_ ? linear_(accumulator) : relu_(accumulator);
    }
};

} // namespace thread
} // namespace epilogue
} // namespace cutlass
