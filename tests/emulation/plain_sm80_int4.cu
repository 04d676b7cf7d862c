// Emulations of the 45 Ampere-class plain GEMM kernels over 4-bit weights.
#include "gemm_emulation_instances.h"

namespace {
bool const registered = (marrow_emulation::add_plain<cutlass::arch::Sm80, cutlass::uint4b_t, 2>(),
    marrow_emulation::add_plain<cutlass::arch::Sm80, cutlass::uint4b_t, 3>(),
    marrow_emulation::add_plain<cutlass::arch::Sm80, cutlass::uint4b_t, 4>(), true);
} // namespace
