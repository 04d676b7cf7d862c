// Turing mixed-type GEMM kernels, packed 4-bit weights, no bias: three tiles,
// two pipeline stages.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

MC_TWO_STAGE_MIXED_GEMM_INSTANCES(, cutlass::arch::Sm75, cutlass::uint4b_t, marrowcore::EpilogueOpNoBias)
