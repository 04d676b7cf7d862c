/*
 * Turns a run-time GEMM request into one compile-time kernel choice and launches it. The free
 * functions build a runner for the call, and the runner's constructor reads the current device's
 * compute capability and SM count. Both paths then send every candidate tile through
 * dispatch_to_arch to collect occupancies, let the heuristic choose one, and dispatch a second
 * time to launch. The plain and biased paths launch through dispatch_to_arch again, while the
 * residual path hands its operands to a separate activation dispatch. The macros at the end
 * instantiate all of this for one weight type.
 */
#pragma once

// Definitions of the mixed-type GEMM runner, of the bias-and-activation entry
// point and of the residual-fused entry point, included by the one unit that
// instantiates them (fpA_intB_gemm_runner.cu). The tile and stage dispatch, the
// launchers and the residual leaves they reach are compiled elsewhere:
// including this header compiles no kernel.

#include "cutlass_kernels/cutlass_heuristic.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_dispatch.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_dispatch.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace.h"

#include "cutlass/arch/arch.h"
#include "cutlass_extensions/epilogue_helpers.h"
#include "utils/cuda_utils.h"
#include "utils/logger.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace marrowcore {

// Caches sm_version and sm_count for the device that is current at construction. Later calls read
// these fields without asking again, so a runner kept across a device switch would go on choosing
// tiles and architecture for the first device.
template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::CutlassFpAIntBGemmRunner()
{
    MC_LOG_DEBUG(
        "%s", mixed_gemm_detail::runner_signature<T, WeightType>(mixed_gemm_detail::RunnerMember::Constructor).c_str());
    int device{0};
    MC_CHECK_CUDA_AT(cudaGetDevice(&device), 394);
    sm_version = current_sm_version();
    MC_CHECK_CUDA_AT(cudaDeviceGetAttribute(&sm_count, cudaDevAttrMultiProcessorCount, device), 396);
}

template <typename T, typename WeightType>
CutlassFpAIntBGemmRunner<T, WeightType>::~CutlassFpAIntBGemmRunner()
{
    MC_LOG_DEBUG(
        "%s", mixed_gemm_detail::runner_signature<T, WeightType>(mixed_gemm_detail::RunnerMember::Destructor).c_str());
}

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm(const T* A, const WeightType* B, const T* scales, T* C, int m,
    int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    MC_LOG_DEBUG(
        "%s", mixed_gemm_detail::runner_signature<T, WeightType>(mixed_gemm_detail::RunnerMember::Gemm).c_str());
    // The no-bias tag goes with a null bias and a stride of 0, which keeps one run_gemm signature
    // for every epilogue.
    run_gemm<EpilogueOpNoBias>(A, B, scales, nullptr, C, m, n, k, 0, workspace, workspace_size, stream);
}

template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act(const T* A, const WeightType* B, const T* scales,
    const T* bias, T* C, int m, int n, int k, int bias_stride, ActivationType activation, char* workspace,
    size_t workspace_size, cudaStream_t stream)
{
    MC_LOG_DEBUG(
        "%s", mixed_gemm_detail::runner_signature<T, WeightType>(mixed_gemm_detail::RunnerMember::GemmBiasAct).c_str());
    // Maps the run-time activation to an epilogue tag. Each tag is a separate instance of
    // run_gemm, so supporting another activation takes a case here and a matching line in
    // MC_GEMM_RUNNER_INSTANCES.
    switch (activation)
    {
    case ActivationType::Gelu:
        run_gemm<EpilogueOpBiasMcGelu>(A, B, scales, bias, C, m, n, k, bias_stride, workspace, workspace_size, stream);
        break;
    case ActivationType::Relu:
        run_gemm<EpilogueOpBiasReLU>(A, B, scales, bias, C, m, n, k, bias_stride, workspace, workspace_size, stream);
        break;
    case ActivationType::Silu:
        run_gemm<EpilogueOpBiasSilu>(A, B, scales, bias, C, m, n, k, bias_stride, workspace, workspace_size, stream);
        break;
    case ActivationType::Identity:
        run_gemm<EpilogueOpBias>(A, B, scales, bias, C, m, n, k, bias_stride, workspace, workspace_size, stream);
        break;
    // The three gated kinds share one refusal, and no kernel is queried or launched for them.
    case ActivationType::GatedKind3:
    case ActivationType::GatedKind4:
    case ActivationType::GatedKind5: throwRuntimeError(__FILE__, 530, "Fused gated activations not supported");
    case ActivationType::Invalid: throwRuntimeError(__FILE__, 526, "Activation type for fpA_intB must be valid.");
    default: throwRuntimeError(__FILE__, 533, "Invalid activation type.");
    }
}

// Works in two passes over the same dispatch: the first asks for the occupancy of each candidate,
// the second launches the chosen one. The last argument of dispatch_to_arch tells them apart,
// being a pointer to fill in the first pass and null in the second.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::run_gemm(const T* A, const WeightType* B, const T* scales,
    const T* bias, T* C, int m, int n, int k, int bias_stride, char* workspace, size_t workspace_size,
    cudaStream_t stream)
{
    MC_LOG_DEBUG("%s",
        mixed_gemm_detail::runner_tag_signature<T, WeightType, EpilogueTag>(mixed_gemm_detail::RunnerMember::RunGemm)
            .c_str());
    std::vector<CutlassGemmConfig> const candidates = get_candidate_configs(sm_version, true, false);
    // Slot i belongs to candidates[i]. The heuristic receives both vectors and relies on that
    // pairing, so neither may be reordered or filtered alone.
    std::vector<int> occupancies(candidates.size(), 0);
    // Each candidate is measured with the very kernel that would launch it.
    for (size_t i = 0; i < candidates.size(); ++i)
    {
        // Passing the address of a slot makes this an occupancy query. The operands are handed
        // over as well because query and launch share one signature.
        dispatch_to_arch<EpilogueTag>(A, B, scales, bias, C, m, n, k, bias_stride, candidates[i], workspace,
            workspace_size, stream, &occupancies[i]);
    }
    // Sizes are widened to 64 bits for the heuristic, which also weighs the workspace size and the
    // SM count cached by the constructor.
    CutlassGemmConfig const chosen = estimate_best_config_from_occupancies(candidates, occupancies, int64_t(m),
        int64_t(n), int64_t(k), 1, 7, workspace_size, sm_count, 1);
    // The null occupancy pointer makes this the real launch on the caller's stream.
    dispatch_to_arch<EpilogueTag>(
        A, B, scales, bias, C, m, n, k, bias_stride, chosen, workspace, workspace_size, stream, nullptr);
}

// Picks the architecture type from the cached sm_version. The query and launch passes both come
// through here, so a candidate is measured for the same architecture it would run on.
template <typename T, typename WeightType>
template <typename EpilogueTag>
void CutlassFpAIntBGemmRunner<T, WeightType>::dispatch_to_arch(const T* A, const WeightType* B, const T* scales,
    const T* bias, T* C, int m, int n, int k, int bias_stride, CutlassGemmConfig config, char* workspace,
    size_t workspace_size, cudaStream_t stream, int* occupancy_out)
{
    MC_LOG_DEBUG("%s",
        mixed_gemm_detail::runner_tag_signature<T, WeightType, EpilogueTag>(
            mixed_gemm_detail::RunnerMember::DispatchToArch)
            .c_str());
    // Ranges are half open and cover a whole family: 72 uses the Sm70 kernels, because no closer
    // type is instantiated.
    if (sm_version >= 70 && sm_version < 75)
    {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm70, EpilogueTag>(A, B, scales, bias, C, m, n, k,
            bias_stride, workspace, workspace_size, config, stream, occupancy_out);
    }
    else if (sm_version >= 75 && sm_version < 80)
    {
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm75, EpilogueTag>(A, B, scales, bias, C, m, n, k,
            bias_stride, workspace, workspace_size, config, stream, occupancy_out);
    }
    else if (sm_version >= 80 && sm_version < 90)
    {
        // For example, 86 and 89 both run the Sm80 kernels.
        dispatch_gemm_to_cutlass<T, WeightType, cutlass::arch::Sm80, EpilogueTag>(A, B, scales, bias, C, m, n, k,
            bias_stride, workspace, workspace_size, config, stream, occupancy_out);
    }
    else
    {
        // Reached below 70 and from 90 upwards, for queries as well as for launches.
        throw std::runtime_error(
            "[MC Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM");
    }
}

// The tile and depth come from the no-bias kernels' occupancies (the residual
// kernels are never queried); the split-K factor the heuristic may pick with a
// large workspace is ignored.
template <typename T, typename WeightType>
void CutlassFpAIntBGemmRunner<T, WeightType>::gemm_bias_act_residual(const T* A, const WeightType* B,
    const T* scales, const T* bias, const T* residual, T* C, int m, int n, int k, const std::string& activation,
    const std::string& binary_op, const std::string& unary_op, char* workspace, size_t workspace_size,
    cudaStream_t stream)
{
    // Repeats the query pass of run_gemm, but keeps the chosen configuration for the residual
    // dispatch instead of launching through dispatch_to_arch.
    std::vector<CutlassGemmConfig> const candidates = get_candidate_configs(sm_version, true, false);
    std::vector<int> occupancies(candidates.size(), 0);
    for (size_t i = 0; i < candidates.size(); ++i)
    {
        // The stride is 0 and the tag is the no-bias one, whatever bias the caller gave. The
        // non-null slot keeps this a query.
        dispatch_to_arch<EpilogueOpNoBias>(A, B, scales, bias, C, m, n, k, 0, candidates[i], workspace,
            workspace_size, stream, &occupancies[i]);
    }
    CutlassGemmConfig const best = estimate_best_config_from_occupancies(candidates, occupancies, int64_t(m),
        int64_t(n), int64_t(k), 1, 7, workspace_size, sm_count, 1);

    // Bundles the call's arguments so that the nested activation and operator dispatch can pass
    // one object down. The initialiser is positional, so its order has to follow the members of
    // ResidualOperands. Swapping two pointers of the same type, such as bias and residual, would
    // still compile.
    residual_detail::ResidualOperands<T, WeightType> const operands{
        A, B, scales, bias, residual, C, m, n, k, workspace, workspace_size, stream};
    // Only the architecture is settled here. The three strings naming the activation, binary and
    // unary operators are passed on unparsed and resolved further down.
    if (sm_version >= 80 && sm_version < 90)
    {
        residual_detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm80>(
            best, operands, activation, binary_op, unary_op);
    }
    else if (sm_version >= 75 && sm_version < 80)
    {
        residual_detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm75>(
            best, operands, activation, binary_op, unary_op);
    }
    else if (sm_version == 70)
    {
        // This test takes 70 alone, which is narrower than the 70 to 74 of dispatch_to_arch.
        residual_detail::dispatch_residual_activation<T, WeightType, cutlass::arch::Sm70>(
            best, operands, activation, binary_op, unary_op);
    }
    else
    {
        throw std::runtime_error("[MC Error][Unsupported SM] " + std::to_string(sm_version));
    }
}

// Builds a runner for this single call, so the device is queried afresh each time. Here m, n and k
// come after the operator strings, whereas the member function takes them before, so the arguments
// are reordered in the call.
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* scales,
    const cutlass::half_t* bias, const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
    const std::string& binary_op, const std::string& unary_op, int m, int n, int k, char* workspace,
    size_t workspace_size, cudaStream_t stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    runner.gemm_bias_act_residual(A, B, scales, bias, residual, C, m, n, k, activation, binary_op, unary_op,
        workspace, workspace_size, stream);
}

// Chooses among three routes: a named activation first, then a bias without activation, then the
// plain product.
template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* scales,
    const cutlass::half_t* bias, cutlass::half_t* C, std::optional<std::string> activation, int m, int n, int k,
    int bias_stride, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType> runner;
    // A present activation wins whatever the bias is, and a null bias is passed along unchanged on
    // this route.
    if (activation.has_value())
    {
        runner.gemm_bias_act(A, B, scales, bias, C, m, n, k, bias_stride, get_activation(*activation), workspace,
            workspace_size, stream);
    }
    else if (bias != nullptr)
    {
        // A bias alone still needs a biased epilogue, so Identity selects EpilogueOpBias, which
        // run_gemm launches without an activation.
        runner.gemm_bias_act(A, B, scales, bias, C, m, n, k, bias_stride, ActivationType::Identity, workspace,
            workspace_size, stream);
    }
    else
    {
        // With neither activation nor bias, bias_stride is dropped and gemm supplies 0.
        runner.gemm(A, B, scales, C, m, n, k, workspace, workspace_size, stream);
    }
}

} // namespace marrowcore

// The runner of one weight type with its member templates for each epilogue
// tag, and the bias-and-activation and residual-fused entry points of that
// weight type.
#define MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, EpilogueTag)                                                          \
    template void marrowcore::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::run_gemm<EpilogueTag>(          \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,  \
        int, int, int, int, char*, size_t, cudaStream_t);                                                             \
    template void marrowcore::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>::dispatch_to_arch<EpilogueTag>(  \
        const cutlass::half_t*, const WeightType*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*,  \
        int, int, int, int, marrowcore::CutlassGemmConfig, char*, size_t, cudaStream_t, int*);

// Explicitly instantiating the class does not instantiate its member templates, so run_gemm and
// dispatch_to_arch are listed once for each epilogue tag. Names carry their namespace because the
// macro is meant to expand outside marrowcore. A tag used in gemm_bias_act but left out here would
// lose its explicit instance.
#define MC_GEMM_RUNNER_INSTANCES(WeightType)                                                                           \
    template class marrowcore::CutlassFpAIntBGemmRunner<cutlass::half_t, WeightType>;                                 \
    MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, marrowcore::EpilogueOpNoBias)                                            \
    MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, marrowcore::EpilogueOpBias)                                              \
    MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, marrowcore::EpilogueOpBiasReLU)                                          \
    MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, marrowcore::EpilogueOpBiasSilu)                                          \
    MC_GEMM_RUNNER_TAG_INSTANCES(WeightType, marrowcore::EpilogueOpBiasMcGelu)                                        \
    template void marrowcore::gemm_fp16_int_bias_act<WeightType>(const cutlass::half_t*, const WeightType*,           \
        const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, std::optional<std::string>, int, int, int,  \
        int, char*, size_t, cudaStream_t);                                                                            \
    template void marrowcore::gemm_fp16_int_bias_act_residual<WeightType>(const cutlass::half_t*, const WeightType*,  \
        const cutlass::half_t*, const cutlass::half_t*, const cutlass::half_t*, cutlass::half_t*, const std::string&, \
        const std::string&, const std::string&, int, int, int, char*, size_t, cudaStream_t);
