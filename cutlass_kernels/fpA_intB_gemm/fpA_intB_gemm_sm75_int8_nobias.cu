// Turing mixed-type GEMM kernels, 8-bit weights, no bias: three tiles,
// two pipeline stages.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

MC_TWO_STAGE_MIXED_GEMM_INSTANCES(, cutlass::arch::Sm75, unsigned char, marrowcore::EpilogueOpNoBias)
