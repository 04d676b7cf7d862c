#pragma once

// CUTLASS's LinearCombination output operator with the library's fixed 56-byte
// parameter record: a 32-byte block holding the bit patterns of alpha (bytes
// 0-3) and beta (bytes 16-19), zeros elsewhere, then alpha, beta, the pointer to
// alpha and the pointer to beta. A null pointer selects the value in the record.
// The arithmetic is CUTLASS's LinearCombination; only the record differs (its
// own Params carry pointer arrays instead of the leading block).

#include "cutlass/cutlass.h"
#include "cutlass/epilogue/thread/linear_combination.h"
#include "cutlass/epilogue/thread/linear_combination_params.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/numeric_conversion.h"

namespace cutlass {
namespace epilogue {
namespace thread {

template <typename ElementOutput_, int Count, typename ElementAccumulator_ = ElementOutput_,
    typename ElementCompute_ = ElementOutput_, ScaleType::Kind Scale = ScaleType::Default,
    FloatRoundStyle Round = FloatRoundStyle::round_to_nearest>
class LinearCombinationFixedRecord
    : public LinearCombination<ElementOutput_, Count, ElementAccumulator_, ElementCompute_, Scale, Round>
{
public:
    using Base = LinearCombination<ElementOutput_, Count, ElementAccumulator_, ElementCompute_, Scale, Round>;
    using ElementCompute = ElementCompute_;

    struct Params : LinearCombinationParams
    {
        ElementCompute alpha;
        ElementCompute beta;
        ElementCompute const* alpha_ptr;
        ElementCompute const* beta_ptr;

        CUTLASS_HOST_DEVICE
        Params()
            : LinearCombinationParams(ElementCompute(1), ElementCompute(0))
            , alpha(ElementCompute(1))
            , beta(ElementCompute(0))
            , alpha_ptr(nullptr)
            , beta_ptr(nullptr)
        {
        }

        CUTLASS_HOST_DEVICE
        Params(ElementCompute alpha, ElementCompute beta = ElementCompute(0))
            : LinearCombinationParams(alpha, beta)
            , alpha(alpha)
            , beta(beta)
            , alpha_ptr(nullptr)
            , beta_ptr(nullptr)
        {
        }

        CUTLASS_HOST_DEVICE
        Params(ElementCompute const* alpha_ptr, ElementCompute const* beta_ptr = nullptr)
            : LinearCombinationParams(ElementCompute(0), ElementCompute(0))
            , alpha(0)
            , beta(0)
            , alpha_ptr(alpha_ptr)
            , beta_ptr(beta_ptr)
        {
        }
    };

private:
    CUTLASS_HOST_DEVICE
    static typename Base::Params base_params(Params const& params)
    {
        typename Base::Params base;
        base.alpha = params.alpha;
        base.beta = params.beta;
        base.alpha_ptr = params.alpha_ptr;
        base.beta_ptr = params.beta_ptr;
        return base;
    }

public:
    CUTLASS_HOST_DEVICE
    explicit LinearCombinationFixedRecord(Params const& params)
        : Base(base_params(params))
    {
    }
};

} // namespace thread
} // namespace epilogue
} // namespace cutlass
