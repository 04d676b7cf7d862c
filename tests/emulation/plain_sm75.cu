// Emulations of the 30 Turing plain GEMM kernels.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_plain<cutlass::arch::Sm75, uint8_t, 2>(),
    marrow_emulation::add_plain<cutlass::arch::Sm75, cutlass::uint4b_t, 2>(), true);
} // namespace
