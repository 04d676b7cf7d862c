#pragma once

// Resident thread blocks per multiprocessor of one GEMM kernel on the current
// device, with the kernel's full dynamic shared memory.

#include "cutlass/device_kernel.h"
#include "utils/cuda_utils.h"

#include <cuda_runtime_api.h>

namespace marrowcore {

// A device that cannot give one block the kernel's shared memory answers 0;
// other CUDA failures throw the CUDA status report.
template <typename GemmKernel>
inline int compute_occupancy()
{
    int const smem_size = int(sizeof(typename GemmKernel::SharedStorage));

    if (smem_size > (48 << 10))
    {
        cudaError_t const status = cudaFuncSetAttribute(
            cutlass::Kernel<GemmKernel>, cudaFuncAttributeMaxDynamicSharedMemorySize, smem_size);
        if (status == cudaErrorInvalidValue)
        {
            // Clear the error so that it does not surface at a later call.
            cudaGetLastError();
            return 0;
        }
        MC_CHECK_CUDA_AT(status, 41);
    }

    int max_active_blocks = -1;
    MC_CHECK_CUDA_AT(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&max_active_blocks,
                         cutlass::Kernel<GemmKernel>, GemmKernel::kThreadCount, smem_size, cudaOccupancyDefault),
        45);
    return max_active_blocks;
}

} // namespace marrowcore
