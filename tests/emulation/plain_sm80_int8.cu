// Emulations of the 45 Ampere-class plain GEMM kernels over 8-bit weights.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_plain<cutlass::arch::Sm80, uint8_t, 2>(),
    marrow_emulation::add_plain<cutlass::arch::Sm80, uint8_t, 3>(),
    marrow_emulation::add_plain<cutlass::arch::Sm80, uint8_t, 4>(), true);
} // namespace
