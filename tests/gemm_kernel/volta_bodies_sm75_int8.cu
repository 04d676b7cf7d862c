// Test-only compile check of the Volta device path, 8-bit weights: the 15 Sm70
// kernels with their bodies compiled into this object's 7.5 image (no product
// image carries them), so that template errors of the Volta main loop and
// epilogue fail the build. Never linked into the library; the Volta GPU test
// links it in place of the library's Volta units.

#define MARROW_SM70_BODIES_IN_SM75_IMAGE 1

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher_template.h"

#if !defined(__CUDA_ARCH__)
// The macro changes the device pass only: the host code of every unit that
// defines it is that of the library's units, beside which the GPU test links it.
static_assert(cutlass::gemm::kernel::detail::ArchRange<cutlass::arch::Sm70>::kEnd == 750,
    "the host code's range of Sm70 bodies is the library's");
#endif

MC_TWO_STAGE_MIXED_GEMM_WEIGHT_INSTANCES(, cutlass::arch::Sm70, unsigned char)
