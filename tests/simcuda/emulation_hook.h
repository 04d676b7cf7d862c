#pragma once

// Between the simulated runtime and its kernel emulations (emulation.cc).

#include "emulation.h"

namespace simcuda::detail {

// Runs the emulation of an accepted launch, without the runtime's lock held.
// Returns cudaSuccess, or the sticky status of its fault (already reported).
cudaError_t emulate(KernelRun const& run);

void clear_emulation_faults();

} // namespace simcuda::detail
