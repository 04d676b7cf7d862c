#pragma once

// Dispatch of the residual-fused GEMM from a chosen configuration and the
// operation names down to one leaf launcher:
//
//   activation   "identity", "relu", "gelu" select their functor, any other
//                name SiLU (never refused);
//   binary_op    "plus" or "multiply", else refused;
//   unary_op     "identity" or "relu", else refused;
//   stage count  3 or 4 on Sm80, else 2 (Sm75 and Sm70 have two stages only);
//   tile         CutlassGemmConfig::tile 3 or 5, anything else the 128-row tile.
//
// On Sm70 the activations other than Identity go through the string-level
// dispatcher below. Refusals throw std::runtime_error before any GPU work;
// nothing here logs. Each leaf is called from one place only. This header sees
// only the leaf declarations: including it compiles no kernel.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

#include "cutlass_extensions/gemm_configs.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace marrowcore {

// The string-level dispatcher of one architecture and activation: binary_op,
// unary_op and config.tile (the stage count only on Sm80) select the leaf,
// which gets every operand unchanged.
template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_gemm_residual(CutlassGemmConfig config, const T* A, const WeightType* B, const T* scales,
    const T* bias, const T* residual, T* C, int m, int n, int k, const std::string& binary_op,
    const std::string& unary_op, char* workspace, size_t workspace_size, cudaStream_t stream);

namespace residual_detail {

// One call's operands, as the leaf takes them.
template <typename T, typename WeightType>
struct ResidualOperands
{
    const T* A;
    const WeightType* B;
    const T* scales;
    const T* bias;
    const T* residual;
    T* C;
    int m;
    int n;
    int k;
    char* workspace;
    size_t workspace_size;
    cudaStream_t stream;
};

template <typename T, typename WeightType, typename arch, typename OutputOp, int Stages>
void dispatch_residual_tile(CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o)
{
    using cutlass::gemm::GemmShape;
    switch (config.tile)
    {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64:
        dispatch_gemm_residual<T, WeightType, arch, GemmShape<32, 128, 64>, GemmShape<32, 32, 64>, OutputOp, Stages>(
            o.A, o.B, o.scales, o.bias, o.residual, o.C, o.m, o.n, o.k, o.workspace, o.workspace_size, o.stream);
        break;
    case CutlassTileConfig::Cta64x128x64Warp64x32x64:
        dispatch_gemm_residual<T, WeightType, arch, GemmShape<64, 128, 64>, GemmShape<64, 32, 64>, OutputOp, Stages>(
            o.A, o.B, o.scales, o.bias, o.residual, o.C, o.m, o.n, o.k, o.workspace, o.workspace_size, o.stream);
        break;
    default:
        dispatch_gemm_residual<T, WeightType, arch, GemmShape<128, 128, 64>, GemmShape<128, 32, 64>, OutputOp,
            Stages>(
            o.A, o.B, o.scales, o.bias, o.residual, o.C, o.m, o.n, o.k, o.workspace, o.workspace_size, o.stream);
        break;
    }
}

template <typename T, typename WeightType, typename arch, typename OutputOp>
void dispatch_residual_stages(CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o)
{
    if constexpr (std::is_same<arch, cutlass::arch::Sm80>::value)
    {
        switch (config.stage_count)
        {
        case 3: dispatch_residual_tile<T, WeightType, arch, OutputOp, 3>(config, o); break;
        case 4: dispatch_residual_tile<T, WeightType, arch, OutputOp, 4>(config, o); break;
        default: dispatch_residual_tile<T, WeightType, arch, OutputOp, 2>(config, o); break;
        }
    }
    else
    {
        dispatch_residual_tile<T, WeightType, arch, OutputOp, 2>(config, o);
    }
}

template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp,
    template <typename> class BinaryOp>
void dispatch_residual_unary(
    CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o, const std::string& unary_op)
{
    if (unary_op == "identity")
    {
        dispatch_residual_stages<T, WeightType, arch,
            ResidualBlockOutputOp<ActivationOp, BinaryOp, cutlass::epilogue::thread::Identity>>(config, o);
    }
    else if (unary_op == "relu")
    {
        dispatch_residual_stages<T, WeightType, arch,
            ResidualBlockOutputOp<ActivationOp, BinaryOp, cutlass::epilogue::thread::ReLu>>(config, o);
    }
    else
    {
        throw std::runtime_error("[MC Error][Unsupported unary op after residual block] " + unary_op);
    }
}

// The binary name is tested first: with both names unknown, the binary one is reported.
template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_residual_ops(CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o,
    const std::string& binary_op, const std::string& unary_op)
{
    if (binary_op == "plus")
    {
        dispatch_residual_unary<T, WeightType, arch, ActivationOp, cutlass::plus>(config, o, unary_op);
    }
    else if (binary_op == "multiply")
    {
        dispatch_residual_unary<T, WeightType, arch, ActivationOp, cutlass::multiplies>(config, o, unary_op);
    }
    else
    {
        throw std::runtime_error("[MC Error][Unsupported binary op for residual block] " + binary_op);
    }
}

// Sm70 hands every activation but Identity to the string-level dispatcher.
template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_residual_activation_op(CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o,
    const std::string& binary_op, const std::string& unary_op)
{
    constexpr bool kIdentity
        = std::is_same<ActivationOp<float>, cutlass::epilogue::thread::Identity<float>>::value;
    if constexpr (std::is_same<arch, cutlass::arch::Sm70>::value && !kIdentity)
    {
        dispatch_gemm_residual<T, WeightType, arch, ActivationOp>(config, o.A, o.B, o.scales, o.bias, o.residual,
            o.C, o.m, o.n, o.k, binary_op, unary_op, o.workspace, o.workspace_size, o.stream);
    }
    else
    {
        dispatch_residual_ops<T, WeightType, arch, ActivationOp>(config, o, binary_op, unary_op);
    }
}

template <typename T, typename WeightType, typename arch>
void dispatch_residual_activation(CutlassGemmConfig config, ResidualOperands<T, WeightType> const& o,
    const std::string& activation, const std::string& binary_op, const std::string& unary_op)
{
    namespace ops = cutlass::epilogue::thread;
    if (activation == "identity")
    {
        dispatch_residual_activation_op<T, WeightType, arch, ops::Identity>(config, o, binary_op, unary_op);
    }
    else if (activation == "relu")
    {
        dispatch_residual_activation_op<T, WeightType, arch, ops::ReLu>(config, o, binary_op, unary_op);
    }
    else if (activation == "gelu")
    {
        dispatch_residual_activation_op<T, WeightType, arch, ops::GELU>(config, o, binary_op, unary_op);
    }
    else
    {
        dispatch_residual_activation_op<T, WeightType, arch, ops::SiLu>(config, o, binary_op, unary_op);
    }
}

} // namespace residual_detail

template <typename T, typename WeightType, typename arch, template <typename> class ActivationOp>
void dispatch_gemm_residual(CutlassGemmConfig config, const T* A, const WeightType* B, const T* scales,
    const T* bias, const T* residual, T* C, int m, int n, int k, const std::string& binary_op,
    const std::string& unary_op, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    residual_detail::dispatch_residual_ops<T, WeightType, arch, ActivationOp>(config,
        residual_detail::ResidualOperands<T, WeightType>{
            A, B, scales, bias, residual, C, m, n, k, workspace, workspace_size, stream},
        binary_op, unary_op);
}

} // namespace marrowcore
