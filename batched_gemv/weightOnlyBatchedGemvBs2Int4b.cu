// Batched-GEMV launchers and kernels for 2 activation rows and 4-bit weights.
#include "batched_gemv/kernel.h"

LARKSPIRE_GEMV_KERNEL_UNIT(larkspire::kernels::WeightOnlyQuantType::FourBit, 2);
