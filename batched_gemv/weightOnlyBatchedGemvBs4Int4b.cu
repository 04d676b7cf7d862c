// Batched-GEMV launchers and kernels for 4 activation rows and 4-bit weights.
#include "batched_gemv/kernel.h"

LARKSPIRE_GEMV_KERNEL_UNIT(larkspire::kernels::WeightOnlyQuantType::FourBit, 4);
