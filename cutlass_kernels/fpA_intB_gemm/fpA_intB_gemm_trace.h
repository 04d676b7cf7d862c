#pragma once

// Entry-trace texts of the mixed-type GEMM runner and chain (architecture,
// tile and stage dispatch, launcher): each function's signature with its template arguments spelled
// out, composed from one table of type names. Built only when a DEBUG line is
// printed; the text itself is put together out of line, so that the many
// instances of the chain stay cheap to compile.

#include "cutlass/arch/arch.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/numeric_types.h"
#include "cutlass_extensions/epilogue_helpers.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace_text.h"

#include <string>

namespace marrowcore {
namespace mixed_gemm_detail {

// Spellings of the chain's template arguments: `value` as the launcher and the
// first two dispatch levels print them (epilogue tags bare), `qualified` with
// the namespace (as the stage dispatch prints them).
template <typename T>
struct ArgName;

#define MC_MIXED_GEMM_ARG_NAME(Type, Text, Qualified)                                                                  \
    template <>                                                                                                        \
    struct ArgName<Type>                                                                                               \
    {                                                                                                                  \
        static constexpr char const* value = Text;                                                                     \
        static constexpr char const* qualified = Qualified;                                                            \
    };

MC_MIXED_GEMM_ARG_NAME(cutlass::half_t, "cutlass::half_t", "cutlass::half_t")
MC_MIXED_GEMM_ARG_NAME(unsigned char, "unsigned char", "unsigned char")
MC_MIXED_GEMM_ARG_NAME(cutlass::uint4b_t, "cutlass::integer_subbyte<4, false>", "cutlass::integer_subbyte<4, false>")
MC_MIXED_GEMM_ARG_NAME(cutlass::arch::Sm70, "cutlass::arch::Sm70", "cutlass::arch::Sm70")
MC_MIXED_GEMM_ARG_NAME(cutlass::arch::Sm75, "cutlass::arch::Sm75", "cutlass::arch::Sm75")
MC_MIXED_GEMM_ARG_NAME(cutlass::arch::Sm80, "cutlass::arch::Sm80", "cutlass::arch::Sm80")
MC_MIXED_GEMM_ARG_NAME(EpilogueOpNoBias, "EpilogueOpNoBias", "marrowcore::EpilogueOpNoBias")
MC_MIXED_GEMM_ARG_NAME(EpilogueOpBias, "EpilogueOpBias", "marrowcore::EpilogueOpBias")
MC_MIXED_GEMM_ARG_NAME(EpilogueOpBiasReLU, "EpilogueOpBiasReLU", "marrowcore::EpilogueOpBiasReLU")
MC_MIXED_GEMM_ARG_NAME(EpilogueOpBiasSilu, "EpilogueOpBiasSilu", "marrowcore::EpilogueOpBiasSilu")
MC_MIXED_GEMM_ARG_NAME(EpilogueOpBiasMcGelu, "EpilogueOpBiasMcGelu", "marrowcore::EpilogueOpBiasMcGelu")

#undef MC_MIXED_GEMM_ARG_NAME

template <typename Shape>
constexpr ShapeText shape_text()
{
    return ShapeText{Shape::kM, Shape::kN, Shape::kK};
}

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages>
std::string launcher_signature()
{
    return launcher_signature_text(ArgName<T>::value, ArgName<WeightType>::value, ArgName<arch>::value,
        ArgName<EpilogueTag>::value, shape_text<ThreadblockShape>(), shape_text<WarpShape>(), Stages);
}

template <typename T, typename WeightType, typename arch, typename EpilogueTag>
std::string dispatch_gemm_to_cutlass_signature()
{
    return dispatch_gemm_to_cutlass_signature_text(
        ArgName<T>::value, ArgName<WeightType>::value, ArgName<arch>::value, ArgName<EpilogueTag>::value);
}

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape>
std::string dispatch_gemm_config_signature()
{
    return dispatch_gemm_config_signature_text(ArgName<T>::value, ArgName<WeightType>::value, ArgName<arch>::value,
        ArgName<EpilogueTag>::value, shape_text<ThreadblockShape>(), shape_text<WarpShape>());
}

template <typename T, typename WeightType, typename arch, typename EpilogueTag, typename ThreadblockShape,
    typename WarpShape, int Stages, StagesForm Form>
std::string dispatch_stages_signature()
{
    return dispatch_stages_signature_text(Form, ArgName<T>::value, ArgName<WeightType>::value, ArgName<arch>::value,
        ArgName<EpilogueTag>::qualified, shape_text<ThreadblockShape>(), shape_text<WarpShape>(), Stages);
}

template <typename T, typename WeightType>
std::string runner_signature(RunnerMember member)
{
    return runner_signature_text(member, ArgName<T>::value, ArgName<WeightType>::value, nullptr);
}

// The member templates run_gemm and dispatch_to_arch.
template <typename T, typename WeightType, typename EpilogueTag>
std::string runner_tag_signature(RunnerMember member)
{
    return runner_signature_text(
        member, ArgName<T>::value, ArgName<WeightType>::value, ArgName<EpilogueTag>::qualified);
}

} // namespace mixed_gemm_detail
} // namespace marrowcore
