// Instruction-check unit for compute capability 7.5: the warp-level multiply
// with the 16x8x8 instruction, the converters and the output operators.

#include "cutlass_extensions/epilogue_helpers.h"

#include "gemm_blocks/device_kernels.h"

namespace gemm_blocks_test {

using cutlass::half_t;
using cutlass::uint4b_t;

template __global__ void warp_multiply_kernel<WarpConfig<uint8_t, 32, 8>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint8_t, 64, 8>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint8_t, 128, 8>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint4b_t, 32, 8>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint4b_t, 64, 8>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint4b_t, 128, 8>>(WarpArgs);

#include "gemm_blocks/device_kernels_common.inc"

} // namespace gemm_blocks_test
