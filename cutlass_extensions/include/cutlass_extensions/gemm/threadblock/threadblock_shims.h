#pragma once

// Threadblock-level instructions of the mixed-type main loops behind host/device
// shims: asynchronous global-to-shared copies and their groups, and the
// threadblock barrier. In device code they are CUTLASS's wrappers and
// __syncthreads; in host code (a simulated threadblock, see warp_shims.h) the
// copies complete at once and the barrier is the harness's.

#include "cutlass/arch/cache_operation.h"
#include "cutlass/arch/memory_sm80.h"
#include "cutlass/cutlass.h"

#include "cutlass_extensions/gemm/warp/warp_shims.h"

#include <cstring>

namespace cutlass {
namespace arch {
namespace shim {

/// Asynchronous copy of SizeInBytes bytes; nothing is written when `pred` is false.
template <int SizeInBytes, CacheOperation::Kind Op>
CUTLASS_HOST_DEVICE void cp_async(void* smem_ptr, void const* global_ptr, bool pred)
{
#if defined(__CUDA_ARCH__)
    cutlass::arch::cp_async<SizeInBytes, Op>(smem_ptr, global_ptr, pred);
#else
    if (pred)
    {
        std::memcpy(smem_ptr, global_ptr, SizeInBytes);
    }
#endif
}

/// Asynchronous copy of SizeInBytes bytes; zeros are written when `pred` is false.
template <int SizeInBytes, CacheOperation::Kind Op>
CUTLASS_HOST_DEVICE void cp_async_zfill(void* smem_ptr, void const* global_ptr, bool pred)
{
#if defined(__CUDA_ARCH__)
    cutlass::arch::cp_async_zfill<SizeInBytes, Op>(smem_ptr, global_ptr, pred);
#else
    if (pred)
    {
        std::memcpy(smem_ptr, global_ptr, SizeInBytes);
    }
    else
    {
        std::memset(smem_ptr, 0, SizeInBytes);
    }
#endif
}

/// Closes the calling thread's current group of asynchronous copies.
CUTLASS_HOST_DEVICE
void cp_async_commit_group()
{
#if defined(__CUDA_ARCH__)
    cutlass::arch::cp_async_fence();
#endif
}

/// Waits until at most N of the calling thread's groups are still in flight.
template <int N>
CUTLASS_HOST_DEVICE void cp_async_wait_group()
{
#if defined(__CUDA_ARCH__)
    cutlass::arch::cp_async_wait<N>();
#endif
}

/// Threadblock barrier.
CUTLASS_HOST_DEVICE
void block_barrier()
{
#if defined(__CUDA_ARCH__)
    __syncthreads();
#else
    require_host_thread_context("bar.sync").block_barrier();
#endif
}

} // namespace shim
} // namespace arch
} // namespace cutlass
