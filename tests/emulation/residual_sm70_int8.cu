// Emulations of the 48 Volta residual-fused GEMM kernels over 8-bit weights.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_residual<cutlass::arch::Sm70, uint8_t, 2>(), true);
} // namespace
