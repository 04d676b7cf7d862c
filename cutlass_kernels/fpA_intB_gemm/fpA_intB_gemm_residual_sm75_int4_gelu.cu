// Turing residual-fused GEMM leaves, packed 4-bit weights, GELU (erf) activation, two pipeline
// stages: both binary and both unary operations by three tiles.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

MC_SM75_RESIDUAL_GEMM_INSTANCES(, cutlass::uint4b_t, cutlass::epilogue::thread::GELU)
