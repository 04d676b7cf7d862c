// Ampere-class mixed-type GEMM kernels, 8-bit weights, no bias: three tiles by
// three pipeline depths.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

MC_SM80_MIXED_GEMM_INSTANCES(, unsigned char, marrowcore::EpilogueOpNoBias)
