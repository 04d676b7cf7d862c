#pragma once

// Epilogue tags of the mixed-type GEMM and the output operator each selects.
//
// Every operator takes float accumulators, computes in float, works on
// ElementsPerVectorAccess consecutive elements and rounds to the output type to
// nearest, ties to even:
//
//   tag                   operator                                     result            record
//   EpilogueOpNoBias      LinearCombinationFixedRecord, kind Default   alpha acc + beta C  56 bytes
//   EpilogueOpBias        LinearCombinationFixedRecord, NoBetaScaling  alpha acc + C       56 bytes
//   EpilogueOpBiasReLU    LinearCombinationReluSplitK, NoBetaScaling   max(v, threshold)   32 bytes
//   EpilogueOpBiasSilu    LinearCombinationGeneric<SiLu>, heavy        silu(v)             24 bytes
//   EpilogueOpBiasMcGelu  LinearCombinationGeneric<GELU_taylor_fixed>  gelu(v)             24 bytes
//
// with v = alpha acc + C. Under serial split-K every slice after the first adds
// its source unscaled and only the last slice applies the activation
// (set_k_partition). With a bias tag and no bias (a null C) the kernel clears
// its source iterator's mask: CUTLASS's epilogue then reads zeros and no memory.

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/scale_type.h"
#include "cutlass/numeric_conversion.h"

#include "cutlass_extensions/epilogue/thread/fused_activations.h"
#include "cutlass_extensions/epilogue/thread/linear_combination_fixed_record.h"
#include "cutlass_extensions/epilogue/thread/linear_combination_relu_split_k.h"

namespace marrowcore {

struct EpilogueOpNoBias
{
};

struct EpilogueOpBias
{
};

struct EpilogueOpBiasReLU
{
};

struct EpilogueOpBiasSilu
{
};

struct EpilogueOpBiasMcGelu
{
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator, typename EpilogueTag>
struct EpilogueOutputOp;

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpNoBias>
{
    using Op = cutlass::epilogue::thread::LinearCombinationFixedRecord<ElementType, ElementsPerVectorAccess,
        ElementAccumulator, ElementAccumulator, cutlass::epilogue::thread::ScaleType::Default,
        cutlass::FloatRoundStyle::round_to_nearest>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBias>
{
    using Op = cutlass::epilogue::thread::LinearCombinationFixedRecord<ElementType, ElementsPerVectorAccess,
        ElementAccumulator, ElementAccumulator, cutlass::epilogue::thread::ScaleType::NoBetaScaling,
        cutlass::FloatRoundStyle::round_to_nearest>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasReLU>
{
    using Op = cutlass::epilogue::thread::LinearCombinationReluSplitK<ElementType, ElementsPerVectorAccess,
        ElementAccumulator, ElementAccumulator, cutlass::epilogue::thread::ScaleType::NoBetaScaling,
        cutlass::FloatRoundStyle::round_to_nearest>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasSilu>
{
    using Op = cutlass::epilogue::thread::LinearCombinationGeneric<cutlass::epilogue::thread::SiLu, ElementType,
        ElementsPerVectorAccess, ElementAccumulator, ElementAccumulator,
        cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest, true>;
};

template <typename ElementType, int ElementsPerVectorAccess, typename ElementAccumulator>
struct EpilogueOutputOp<ElementType, ElementsPerVectorAccess, ElementAccumulator, EpilogueOpBiasMcGelu>
{
    using Op = cutlass::epilogue::thread::LinearCombinationGeneric<cutlass::epilogue::thread::GELU_taylor_fixed,
        ElementType, ElementsPerVectorAccess, ElementAccumulator, ElementAccumulator,
        cutlass::epilogue::thread::ScaleType::NoBetaScaling, cutlass::FloatRoundStyle::round_to_nearest, true>;
};

} // namespace marrowcore
