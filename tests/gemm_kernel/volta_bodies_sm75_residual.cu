// Test-only compile check of the Volta residual-fused device path: one leaf per
// weight width with its kernel's body compiled into this object's 7.5 image (no
// product image carries it), so that template errors of the Volta main loop and
// residual epilogue fail the build. The library holds the same leaves with
// empty bodies, so this object is never linked into the library or a test.

#define MARROW_SM70_BODIES_IN_SM75_IMAGE 1

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_template.h"

// 8-bit weights, tile 128: SiLU, addition, identity.
MC_RESIDUAL_GEMM_INSTANCE(, cutlass::arch::Sm70, unsigned char, cutlass::epilogue::thread::SiLu, cutlass::plus,
    cutlass::epilogue::thread::Identity, 128, 2)
// 4-bit weights, tile 32: identity, multiplication, ReLU.
MC_RESIDUAL_GEMM_INSTANCE(, cutlass::arch::Sm70, cutlass::uint4b_t, cutlass::epilogue::thread::Identity,
    cutlass::multiplies, cutlass::epilogue::thread::ReLu, 32, 2)
