// Turing residual-fused GEMM leaves, 8-bit weights, identity activation, two pipeline
// stages: both binary and both unary operations by three tiles.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

MC_SM75_RESIDUAL_GEMM_INSTANCES(, unsigned char, cutlass::epilogue::thread::Identity)
