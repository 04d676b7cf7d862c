#pragma once

// Warp-collective instructions of the mixed-type warp-level multiply behind
// host/device shims: in device code they are CUTLASS's instruction wrappers, in
// host code an emulation of their lane semantics. Host execution runs the 32
// lanes of a warp (and the warps of a threadblock) as host threads; the harness
// that does so installs a HostThreadContext in each of them, through which the
// lanes exchange their register operands.

#include "cutlass/arch/memory_sm75.h"
#include "cutlass/arch/mma.h"
#include "cutlass/arch/mma_sm75.h"
#include "cutlass/arch/mma_sm80.h"
#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/half.h"
#include "cutlass/layout/matrix.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cutlass {
namespace arch {
namespace shim {

// The host side (declared in every compilation pass, used only by host code).

/// The host side of one simulated GPU thread.
class HostThreadContext
{
public:
    virtual ~HostThreadContext() = default;

    /// Lane of the calling thread within its warp (0 to 31).
    virtual int lane_id() const = 0;

    /// Warp-collective: every lane contributes `bytes` bytes and receives the 32
    /// contributions of its warp, lane by lane, in `gathered` (32 * bytes).
    virtual void warp_all_gather(void const* contribution, void* gathered, int bytes) = 0;

    /// Threadblock-wide barrier.
    virtual void block_barrier() = 0;
};

/// The calling host thread's context (null outside a host simulation).
inline HostThreadContext*& host_thread_context()
{
    static thread_local HostThreadContext* context = nullptr;
    return context;
}

inline HostThreadContext& require_host_thread_context(char const* instruction)
{
    HostThreadContext* context = host_thread_context();
    if (context == nullptr)
    {
        std::fprintf(stderr, "%s executed on the host outside a simulated threadblock\n", instruction);
        std::abort();
    }
    return *context;
}

/// ldmatrix.sync.aligned.m8n8.x4.shared.b16: lane L gives the address of row
/// L % 8 of matrix L / 8 (16 bytes); register i of lane l receives bytes
/// 4 (l % 4) .. 4 (l % 4) + 3 of row l / 4 of matrix i.
CUTLASS_HOST_DEVICE
void ldsm_x4(Array<unsigned, 4>& d, void const* row_address)
{
#if defined(__CUDA_ARCH__)
    cutlass::arch::ldsm<layout::RowMajor, 4>(d, row_address);
#else
    HostThreadContext& context = require_host_thread_context("ldmatrix");
    void const* rows[32];
    context.warp_all_gather(&row_address, rows, int(sizeof(void const*)));
    int const lane = context.lane_id();
    for (int i = 0; i < 4; ++i)
    {
        std::memcpy(&d[i], static_cast<char const*>(rows[8 * i + lane / 4]) + 4 * (lane % 4), 4);
    }
#endif
}

namespace host {

inline float half_bits_to_float(uint32_t bits)
{
    return float(half_t::bitcast(uint16_t(bits)));
}

/// Half-precision multiply with float accumulation of shape 16 x 8 x K (K = 8 or
/// 16) on the operands of a whole warp: products are exact and accumulated in
/// double, then rounded once to float.
template <int K>
void mma_f16_f32(Array<float, 4>& d, uint32_t const* a, uint32_t const* b, Array<float, 4> const& c)
{
    static int const kRegsA = K / 4;
    static int const kRegsB = K / 8;
    struct Operands
    {
        uint32_t a[kRegsA];
        uint32_t b[kRegsB];
    };
    HostThreadContext& context = require_host_thread_context("mma");
    Operands mine;
    std::memcpy(mine.a, a, sizeof(mine.a));
    std::memcpy(mine.b, b, sizeof(mine.b));
    Operands all[32];
    context.warp_all_gather(&mine, all, int(sizeof(Operands)));

    // A[row][k] lives in lane 4 (row % 8) + (k % 8) / 2, register row / 8 + 2 (k / 8);
    // B[k][col] in lane 4 col + (k % 8) / 2, register k / 8; k % 2 selects the half.
    auto element_a = [&](int row, int k) {
        uint32_t const reg = all[4 * (row % 8) + (k % 8) / 2].a[row / 8 + 2 * (k / 8)];
        return double(half_bits_to_float(reg >> (16 * (k % 2))));
    };
    auto element_b = [&](int k, int col) {
        uint32_t const reg = all[4 * col + (k % 8) / 2].b[k / 8];
        return double(half_bits_to_float(reg >> (16 * (k % 2))));
    };
    int const lane = context.lane_id();
    Array<float, 4> result;
    for (int e = 0; e < 4; ++e)
    {
        int const row = lane / 4 + 8 * (e / 2);
        int const col = 2 * (lane % 4) + e % 2;
        double sum = double(c[e]);
        for (int k = 0; k < K; ++k)
        {
            sum += element_a(row, k) * element_b(k, col);
        }
        result[e] = float(sum);
    }
    d = result;
}

} // namespace host

/// mma.sync.aligned.m16n8kK.row.col.f32.f16.f16.f32 (K = 16 or 8): D = A B + C
/// for one 16 x 8 tile, A of K / 2 and B of K / 4 halves per lane.
template <int K>
CUTLASS_HOST_DEVICE void mma_f16_f32(Array<float, 4>& d, Array<half_t, K / 2> const& a, Array<half_t, K / 4> const& b,
    Array<float, 4> const& c)
{
    static_assert(K == 16 || K == 8, "m16n8k16 or m16n8k8");
#if defined(__CUDA_ARCH__)
    cutlass::arch::Mma<gemm::GemmShape<16, 8, K>, 32, half_t, layout::RowMajor, half_t, layout::ColumnMajor, float,
        layout::RowMajor, OpMultiplyAdd>
        op;
    op(d, a, b, c);
#else
    host::mma_f16_f32<K>(d, reinterpret_cast<uint32_t const*>(&a), reinterpret_cast<uint32_t const*>(&b), c);
#endif
}

} // namespace shim
} // namespace arch
} // namespace cutlass
