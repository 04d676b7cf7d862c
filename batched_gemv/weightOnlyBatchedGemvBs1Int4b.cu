// Batched-GEMV launchers and kernels for one activation row and 4-bit weights.
#include "batched_gemv/kernel.h"

LARKSPIRE_GEMV_KERNEL_UNIT(larkspire::kernels::WeightOnlyQuantType::FourBit, 1);
