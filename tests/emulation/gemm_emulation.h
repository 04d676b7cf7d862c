#pragma once

// Host emulation of the library's mixed-type GEMM kernels, plain and
// residual-fused, of every architecture tag, as a correct kernel computes:
//
// - the launch: 128 threads, at least the kernel's shared storage, one block
//   per tile and K slice (blocks outside the grid of tiles do nothing); an
//   image whose body is empty (the kernel's architecture tag is not the
//   image's) does nothing at all;
// - the weights decoded from the preprocessed bytes by the layout of the tag's
//   architecture (Sm70: the 7.0 layout, row-major; the others: the 7.5 to 8.9
//   layout, read through the interleaved column-major view), dequantized as the
//   kernels do, w = half(q x scale);
// - per block, the float sum over its K range of A x w, in K order: from
//   z k_slice_size up to the smaller of k and (z + 1) k_slice_size for K slice
//   z. Every tag but Sm70 reads its weights through the interleaved view in
//   64-deep k-tiles, so a non-empty range there must start on a k-tile and be
//   whole k-tiles; the Sm70 main loop's predicated iterators serve any range;
// - plain kernels: the output operator v = alpha acc + C (beta C for the
//   no-bias operator), a null C read as zeros, then the activation; under serial
//   split-K each slice after the first adds the half-precision result the slices
//   before it left in D, in slice order by the tile's semaphore, and only the
//   last applies the activation and leaves the semaphore zero;
// - residual kernels: Unary(Binary(Act(alpha acc + bias), beta residual)), a
//   null bias read as zeros, one K slice;
// - results rounded to half, written only to the m x n output.
//
// Operand addresses come from the kernel's real parameter block, strides from
// the iterator parameters the kernel addresses by. Every operand the blocks
// read or write must allow the accesses the kernel makes of it, whose widths
// come from the kernel's iterators: the address (A's at the start of each K
// slice) and the row stride naturally aligned; a null C or bias is not read.
// A launch that breaks the K rule or an alignment faults before it writes
// anything, as a device would fault or read garbage. The device's approximate
// tanh of the plain GELU is emulated by the exact function. Every access goes
// through simcuda::DeviceSpan. MARROW_EMULATION_FAULT selects a deliberately
// wrong behaviour (faults.h).

#include "faults.h"

#include "emulation.h"
#include "support/weight_layout.h"

#include "cutlass/gemm_coord.h"
#include "cutlass/numeric_types.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace marrow_emulation {

using cutlass::half_t;
using simcuda::DeviceSpan;
using simcuda::KernelRun;

enum class Activation
{
    None,
    ReLU,
    SiLU,
    GeluTanh, // the plain GEMM's GELU: 0.5 x (1 + tanh(k0 x (1 + k1 x^2)))
    GeluErf,  // the residual family's GELU: 0.5 x (1 + erf(x / sqrt 2))
};

// The row stride of an operand, from the parameters of the tile iterator that
// the kernel addresses it by: their first field is the stride (in elements, or
// in bytes for the epilogue's iterators), and the parameters built from it must
// be the ones received.
template <typename Layout, typename IteratorParams>
int64_t stride_of(KernelRun const& run, IteratorParams const& params, int64_t unit_bytes, char const* operand)
{
    int64_t first = 0;
    std::memcpy(&first, &params, sizeof(first));
    int64_t const stride = first / unit_bytes;
    IteratorParams const rebuilt(Layout(static_cast<typename Layout::Stride::Index>(stride)));
    if (first % unit_bytes != 0 || std::memcmp(&rebuilt, &params, sizeof(params)) != 0)
    {
        run.fault(std::string("the iterator parameters of ") + operand + " are not those of any row stride");
    }
    return stride;
}

// One launch of a GEMM kernel as the emulation needs it, whatever the kernel's type.
struct GemmLaunch
{
    bool residual = false;
    cutlass::gemm::GemmCoord problem;
    cutlass::gemm::GemmCoord grid; // tiles in M, N and K slices
    int k_slice = 0;
    int tile_m = 0;
    int tile_n = 0;
    int tile_k = 0;
    bool whole_k_tiles = true; // K ranges only of whole k-tiles from a k-tile boundary
    int weight_bits = 8;
    bool volta = false; // Sm70: row-major weights of the 7.0 layout
    int interleave = 1; // weight columns per column of the weight view
    half_t const* a = nullptr;
    int64_t lda = 0;
    uint8_t const* b = nullptr;
    int64_t ldb = 0;
    half_t const* scales = nullptr;
    half_t const* c = nullptr; // plain: the bias (source C); residual: the residual
    int64_t ldc = 0;
    half_t* d = nullptr;
    int64_t ldd = 0;
    float alpha = 1.0f;
    float beta = 0.0f;
    Activation activation = Activation::None;
    // Plain kernels.
    bool no_beta_scaling = false; // v = alpha acc + C rather than alpha acc + beta C
    float threshold = 0.0f;       // of the ReLU
    bool serial_split = false;    // the kernel reduces K slices in order over semaphores
    int* semaphores = nullptr;
    // Residual kernels.
    half_t const* bias = nullptr;
    bool plus = true;
    bool unary_relu = false;
    // Bytes per access of each operand, from the kernel's iterators.
    int a_access = 0;
    int b_access = 0;
    int scale_access = 0;
    int c_access = 0; // the source C or the residual
    int bias_access = 0; // residual kernels' bias vector
    int d_access = 0;
};

// The launch geometry the kernel needs; false when its image carries an empty body.
bool runs_a_body(KernelRun const& run, int threads, size_t shared_storage, int swizzle_log2);

// Runs the blocks of the launch (gemm_emulation.cc).
void run_gemm(KernelRun const& run, GemmLaunch const& launch);

} // namespace marrow_emulation
