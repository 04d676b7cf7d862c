// Batched-GEMV launchers and kernels for 2 activation rows and 8-bit weights.
#include "batched_gemv/kernel.h"

LARKSPIRE_GEMV_KERNEL_UNIT(larkspire::kernels::WeightOnlyQuantType::EightBit, 2);
