// Emulations of the 48 Ampere-class residual-fused GEMM kernels over 4-bit
// weights with 2 stages.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_residual<cutlass::arch::Sm80, cutlass::uint4b_t, 2>(), true);
} // namespace
