#pragma once

// The mixed-type GEMM runner and the exported GEMM entry points: half-precision
// activations times 8-bit or packed 4-bit weights with one scale per column,
// optionally with a bias and a fused activation, and the residual-fused GEMM.
// Every call picks its tile, pipeline depth and split-K factor from the
// occupancies of the candidate kernels on the current device. Definitions in
// fpA_intB_gemm_template.h; the instances for both weight types are compiled
// once (fpA_intB_gemm_runner.cu).

#include "cutlass/numeric_types.h"
#include "cutlass_extensions/gemm_configs.h"
#include "utils/activation_types.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <optional>
#include <string>

namespace marrowcore {

// Runs one GEMM C[m x n] = epilogue(A[m x k] x dequant(B, scales)) on a stream.
// The constructor records the current device's compute capability and
// multiprocessor count; calls made later use them whatever device is current.
// Every failure throws std::runtime_error, before anything is launched unless
// the launch itself fails. T is cutlass::half_t; WeightType unsigned char or
// cutlass::uint4b_t.
template <typename T, typename WeightType>
class CutlassFpAIntBGemmRunner
{
public:
    CutlassFpAIntBGemmRunner();
    ~CutlassFpAIntBGemmRunner();

    // No bias: C = A x B.
    void gemm(const T* A, const WeightType* B, const T* scales, T* C, int m, int n, int k, char* workspace,
        size_t workspace_size, cudaStream_t stream);

    // C = activation(A x B + bias), the bias row i * bias_stride for output row
    // i (a null bias reads as zeros). Gelu, Relu, Silu and Identity (bias only)
    // run; every other kind throws.
    void gemm_bias_act(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
        int bias_stride, ActivationType activation, char* workspace, size_t workspace_size, cudaStream_t stream);

    // Asks every candidate configuration's kernel for its occupancy, picks one
    // with the heuristic and launches it.
    template <typename EpilogueTag>
    void run_gemm(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
        int bias_stride, char* workspace, size_t workspace_size, cudaStream_t stream);

    // Sends one request to the path of sm_version (7.0-7.4, 7.5-7.9, 8.0-8.9;
    // others are refused): with a non-null occupancy_out the kernel of `config`
    // stores its resident blocks per multiprocessor there, else it is launched.
    template <typename EpilogueTag>
    void dispatch_to_arch(const T* A, const WeightType* B, const T* scales, const T* bias, T* C, int m, int n, int k,
        int bias_stride, CutlassGemmConfig config, char* workspace, size_t workspace_size, cudaStream_t stream,
        int* occupancy_out);

    // Residual-fused GEMM:
    //   C = unary(binary(activation(A x B + bias), residual)),
    // bias one row of n values (null reads as zeros), residual m x n. The tile
    // and depth are chosen from the occupancies of the no-bias kernels; K is
    // never split. Operations by name, see gemm_fp16_int_bias_act_residual.
    // Logs nothing of its own.
    void gemm_bias_act_residual(const T* A, const WeightType* B, const T* scales, const T* bias, const T* residual,
        T* C, int m, int n, int k, const std::string& activation, const std::string& binary_op,
        const std::string& unary_op, char* workspace, size_t workspace_size, cudaStream_t stream);

    int sm_version; // 10 * major + minor
    int sm_count;   // multiprocessors
};

// C = A x B with 8-bit weights, through a runner made for this call.
void gemm_fp16_int(const cutlass::half_t* A, const unsigned char* B, const cutlass::half_t* scales,
    cutlass::half_t* C, int m, int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream);

// With an activation name ("gelu", "relu", "silu", "identity"; any other name
// throws): that activation after the bias, which may be null. Without a name:
// the bias alone, or no epilogue at all when the bias is null.
template <typename WeightType>
void gemm_fp16_int_bias_act(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* scales,
    const cutlass::half_t* bias, cutlass::half_t* C, std::optional<std::string> activation, int m, int n, int k,
    int bias_stride, char* workspace, size_t workspace_size, cudaStream_t stream);

// Residual-fused GEMM through a runner made for this call, on compute
// capability 7.0 and 7.5 to 8.9: C[m x n] = unary(binary(activation(A x B +
// bias), residual)), residual and C row-major m x n. activation "identity",
// "relu" or "gelu" (erf form); any other name selects SiLU. binary_op "plus" or
// "multiply", unary_op "identity" or "relu"; any other name throws. Does not
// wait for the GPU.
template <typename WeightType>
void gemm_fp16_int_bias_act_residual(const cutlass::half_t* A, const WeightType* B, const cutlass::half_t* scales,
    const cutlass::half_t* bias, const cutlass::half_t* residual, cutlass::half_t* C, const std::string& activation,
    const std::string& binary_op, const std::string& unary_op, int m, int n, int k, char* workspace,
    size_t workspace_size, cudaStream_t stream);

} // namespace marrowcore
