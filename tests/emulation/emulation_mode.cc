// Loading the emulation library turns on the simulated runtime's emulation mode.
#include "emulation.h"

namespace {
bool const enabled = (simcuda::set_emulation(true), true);
} // namespace
