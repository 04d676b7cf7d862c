// Test-only compile check of the Volta device path, packed 4-bit weights: the
// 15 Sm70 kernels with their bodies compiled into this object's 7.5 image (no
// product image carries them), so that template errors of the Volta main loop
// and epilogue fail the build. Never linked into the library; the Volta GPU
// test links it in place of the library's Volta units.

#define MARROW_SM70_BODIES_IN_SM75_IMAGE 1

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(, cutlass::arch::Sm70, cutlass::uint4b_t)
