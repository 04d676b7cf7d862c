// Instruction-check unit for compute capability 8.0: every multistage main loop
// instantiation, the warp-level multiply with the 16x8x16 instruction, the
// converters and the output operators.

#include "cutlass_extensions/epilogue_helpers.h"

#include "gemm_blocks/device_kernels.h"

namespace gemm_blocks_test {

using cutlass::half_t;
using cutlass::uint4b_t;

#define GEMM_BLOCKS_MAIN_LOOP(B, M, S) template __global__ void main_loop_kernel<MainLoop<B, M, S>>(MainLoopArgs<MainLoop<B, M, S>>);
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 32, 2)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 32, 3)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 32, 4)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 64, 2)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 64, 3)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 64, 4)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 128, 2)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 128, 3)
GEMM_BLOCKS_MAIN_LOOP(uint8_t, 128, 4)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 32, 2)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 32, 3)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 32, 4)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 64, 2)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 64, 3)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 64, 4)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 128, 2)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 128, 3)
GEMM_BLOCKS_MAIN_LOOP(uint4b_t, 128, 4)
#undef GEMM_BLOCKS_MAIN_LOOP

template __global__ void warp_multiply_kernel<WarpConfig<uint8_t, 32, 16>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint8_t, 128, 16>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint4b_t, 32, 16>>(WarpArgs);
template __global__ void warp_multiply_kernel<WarpConfig<uint4b_t, 128, 16>>(WarpArgs);

#include "gemm_blocks/device_kernels_common.inc"

} // namespace gemm_blocks_test
