// Volta residual-fused GEMM leaves, packed 4-bit weights: four activations by both
// binary and both unary operations by three tiles, two pipeline stages. No
// image of this build runs them: their bodies are empty.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

MC_SM70_RESIDUAL_GEMM_WEIGHT_INSTANCES(, cutlass::uint4b_t)
