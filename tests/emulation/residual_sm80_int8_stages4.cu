// Emulations of the 48 Ampere-class residual-fused GEMM kernels over 8-bit
// weights with 4 stages.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_residual<cutlass::arch::Sm80, uint8_t, 4>(), true);
} // namespace
