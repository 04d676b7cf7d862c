// Emulations of the 30 Volta plain GEMM kernels.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_plain<cutlass::arch::Sm70, uint8_t, 2>(),
    marrow_emulation::add_plain<cutlass::arch::Sm70, cutlass::uint4b_t, 2>(), true);
} // namespace
