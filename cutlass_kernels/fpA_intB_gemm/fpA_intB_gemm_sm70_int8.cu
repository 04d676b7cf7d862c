// Volta mixed-type GEMM kernels, 8-bit weights: five epilogues by three tiles,
// two pipeline stages. No image of this build runs them: their bodies are empty.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(, cutlass::arch::Sm70, unsigned char)
