// The tile and stage dispatch instances of the Volta, Turing and Ampere-class
// tags. Only launcher declarations are visible here: no kernel is compiled.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_dispatch.h"

MC_MIXED_GEMM_DISPATCH_INSTANCES(, cutlass::arch::Sm70)
MC_MIXED_GEMM_DISPATCH_INSTANCES(, cutlass::arch::Sm75)
MC_MIXED_GEMM_DISPATCH_INSTANCES(, cutlass::arch::Sm80)
