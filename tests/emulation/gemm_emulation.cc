// The kernel-independent part of the GEMM emulations: operands, per-block
// products and the output operators (see gemm_emulation.h).

#include "gemm_emulation.h"

#include <algorithm>
#include <cmath>

namespace marrow_emulation {
namespace {

// Machine code below this size is an empty body (a kernel outside its
// architecture's images returns at once: a few instructions).
constexpr size_t kEmptyBodyBytes = 1024;

// What the fault ActivationSwapped puts in place of each activation.
Activation swapped(Activation a)
{
    switch (a)
    {
    case Activation::None: return Activation::ReLU;
    case Activation::ReLU: return Activation::SiLU;
    case Activation::SiLU: return Activation::GeluTanh;
    case Activation::GeluTanh: return Activation::ReLU;
    case Activation::GeluErf: return Activation::SiLU;
    }
    return a;
}

// The activations as exact functions, in double, rounded to float.
float activate(Activation a, float x, float threshold)
{
    double const v = x;
    switch (a)
    {
    case Activation::None: return x;
    // Values at or below the threshold become the threshold, not zero: with a threshold of 0.5,
    // 0.2 gives 0.5. A NaN fails the comparison and gives the threshold too.
    case Activation::ReLU: return x > threshold ? x : threshold;
    case Activation::SiLU: return float(v / (1.0 + std::exp(-v)));
    case Activation::GeluTanh:
    {
        double const k0 = double(0.7978845608f);
        double const k1 = double(0.044715f);
        return float(0.5 * v * (1.0 + std::tanh(k0 * v * (1.0 + k1 * v * v))));
    }
    case Activation::GeluErf: return float(0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))));
    }
    return x;
}

// A and the dequantized weights of one launch, read as the kernel reads them.
struct Operands
{
    int m, n, k;
    std::vector<float> a; // m x k
    std::vector<float> w; // k x n

    Operands(KernelRun const& run, GemmLaunch const& l)
        : m(std::max(l.problem.m(), 0))
        , n(std::max(l.problem.n(), 0))
        , k(std::max(l.problem.k(), 0))
    {
        // An empty problem builds no spans and leaves a and w empty. With only k zero, accumulate
        // still returns zero sums because its K range is empty, and the output operator then works
        // on the bias alone.
        if (m == 0 || n == 0 || k == 0)
        {
            return;
        }
        DeviceSpan<half_t const> A(run, l.a, "A");
        a.resize(size_t(m) * k);
        for (int i = 0; i < m; ++i)
        {
            for (int kk = 0; kk < k; ++kk)
            {
                a[size_t(i) * k + kk] = float(A.load(int64_t(i) * l.lda + kk));
            }
        }
        DeviceSpan<half_t const> scales(run, l.scales, "the scales");
        std::vector<float> scale(n);
        for (int j = 0; j < n; ++j)
        {
            scale[j] = fault() == Fault::ScaleIgnored && j == kIgnoredScaleColumn ? 1.0f : float(scales.load(j));
        }
        bool const eight = l.weight_bits == 8;
        auto const quant = eight ? marrowcore::QuantType::Int8 : marrowcore::QuantType::PackedInt4;
        DeviceSpan<uint8_t const> B(run, l.b, "B");
        w.resize(size_t(k) * n);
        for (int kk = 0; kk < k; ++kk)
        {
            for (int j = 0; j < n; ++j)
            {
                // The element's offset in the weight view: rows ldb apart (Sm70),
                // else columns of `interleave` weight columns ldb apart.
                int64_t element;
                if (l.volta)
                {
                    element = int64_t(weight_layout::element_index(kk, j, k, size_t(l.ldb), quant, 70));
                }
                else
                {
                    int64_t const column = j / l.interleave;
                    // Replaces the packed start of a group of columns by its real one. With
                    // interleave 4, k 64 and j 9, column is 2, so the packed start 2 x 4 x 64 =
                    // 512 is taken off and 2 x ldb put in; the two cancel when ldb is 256.
                    element = column * l.ldb + int64_t(weight_layout::element_index(kk, j, k, n, quant, 80))
                        - column * l.interleave * int64_t(k);
                }
                uint8_t const byte = B.load(eight ? element : element / 2);
                // Two 4-bit weights share a byte, the even element in the low half: element 7
                // comes from byte 3, shifted right by 4.
                unsigned const stored = eight ? byte : (byte >> (4 * (element % 2))) & 0xFu;
                float const q = float(weight_layout::signed_value(stored, quant));
                w[size_t(kk) * n + j] = float(half_t(q * scale[j]));
            }
        }
    }

    // The float sums over [k_begin, k_end) of the tile at (row0, col0), rows x
    // cols, row-major with `cols` per row.
    void accumulate(int row0, int rows, int col0, int cols, int k_begin, int k_end, std::vector<float>& acc) const
    {
        acc.assign(size_t(rows) * cols, 0.0f);
        for (int i = 0; i < rows; ++i)
        {
            float* out = acc.data() + size_t(i) * cols;
            // K runs outside the columns, yet each out[j] still adds its terms in rising kk. Float
            // addition depends on that order, so reversing or splitting the K loop could change
            // the low bits.
            for (int kk = k_begin; kk < k_end; ++kk)
            {
                float const x = a[size_t(row0 + i) * k + kk];
                float const* wk = w.data() + size_t(kk) * n + col0;
                for (int j = 0; j < cols; ++j)
                {
                    out[j] += x * wk[j];
                }
            }
        }
    }
};

// The K range of slice z: from z k_slice up to the smaller of k and
// (z + 1) k_slice; empty when k = 0.
struct KRange
{
    int begin, end;

    bool empty() const
    {
        return end <= begin;
    }
};

KRange k_range(GemmLaunch const& l, int z)
{
    int const begin = z * l.k_slice;
    return {begin, std::min(begin + l.k_slice, std::max(l.problem.k(), 0))};
}

// Where a block works.
struct Block
{
    int x, y, z;
    int row0, rows, col0, cols;
    KRange k;
};

// Faults unless the kernel can serve the launch: the K range of every slice
// one its main loop takes, and every access it makes of an operand naturally
// aligned. `c` names the source C (plain) or the residual; `reads_c` says
// whether the blocks read it.
void require_servable(KernelRun const& run, GemmLaunch const& l, char const* c, bool reads_c)
{
    bool const blocks_work = l.problem.m() > 0 && l.problem.n() > 0 && std::min<int64_t>(run.grid.x, l.grid.m()) > 0
        && std::min<int64_t>(run.grid.y, l.grid.n()) > 0;
    if (!blocks_work)
    {
        return;
    }
    bool main_loop = false;
    for (unsigned z = 0; z < run.grid.z; ++z)
    {
        KRange const r = k_range(l, int(z));
        if (r.empty())
        {
            continue; // no main loop
        }
        main_loop = true;
        if (l.whole_k_tiles && (r.begin % l.tile_k != 0 || (r.end - r.begin) % l.tile_k != 0))
        {
            run.fault("K slice " + std::to_string(z) + " covers K " + std::to_string(r.begin) + " to "
                + std::to_string(r.end) + ": this kernel reads only whole " + std::to_string(l.tile_k)
                + "-deep k-tiles that start on a multiple of " + std::to_string(l.tile_k));
        }
        // A slice's first access of each row of A is at its first K column.
        void const* const slice_a
            = reinterpret_cast<void const*>(reinterpret_cast<uintptr_t>(l.a) + uintptr_t(r.begin) * sizeof(half_t));
        simcuda::require_aligned(
            run, slice_a, l.a_access, z == 0 ? "A" : "A at the start of a K slice", l.lda * int64_t(sizeof(half_t)));
    }
    if (main_loop)
    {
        // A stride of an odd number of 4-bit weights ends rows inside a byte:
        // -1 is a multiple of no access width.
        int64_t const b_row_bits = l.ldb * l.weight_bits;
        simcuda::require_aligned(run, l.b, l.b_access, "B", b_row_bits % 8 == 0 ? b_row_bits / 8 : -1);
        // One row of scales serves every K step: no stride is used.
        simcuda::require_aligned(run, l.scales, l.scale_access, "the scales");
    }
    if (reads_c && l.c != nullptr)
    {
        simcuda::require_aligned(run, l.c, l.c_access, c, l.ldc * int64_t(sizeof(half_t)));
    }
    if (l.bias != nullptr)
    {
        simcuda::require_aligned(run, l.bias, l.bias_access, "the bias");
    }
    simcuda::require_aligned(run, l.d, l.d_access, "D", l.ldd * int64_t(sizeof(half_t)));
    if (l.serial_split && l.grid.k() > 1)
    {
        simcuda::require_aligned(run, l.semaphores, int(sizeof(int)), "the split-K semaphores");
    }
}

// The blocks of the launch inside the grid of tiles, in an order that keeps
// each tile's K slices in slice order.
template <typename F>
void for_each_tile_block(KernelRun const& run, GemmLaunch const& l, Operands const& o, F&& f)
{
    for (unsigned z = 0; z < run.grid.z; ++z)
    {
        for (unsigned y = 0; y < run.grid.y; ++y)
        {
            for (unsigned x = 0; x < run.grid.x; ++x)
            {
                if (int(x) >= l.grid.m() || int(y) >= l.grid.n())
                {
                    continue;
                }
                Block b{int(x), int(y), int(z), int(x) * l.tile_m, 0, int(y) * l.tile_n, 0, k_range(l, int(z))};
                b.rows = std::max(0, std::min(l.tile_m, o.m - b.row0));
                b.cols = std::max(0, std::min(l.tile_n, o.n - b.col0));
                f(b);
            }
        }
    }
}

// Only stores pass through here. Later K slices load D at the unshifted column, so under serial
// split-K the fault also mixes up partials; the last column lands at index n of its row.
int64_t column_written(int64_t j)
{
    return fault() == Fault::OutputShifted ? j + 1 : j;
}

void run_plain(KernelRun const& run, GemmLaunch const& l)
{
    require_servable(run, l, "the bias (source C)", l.no_beta_scaling || l.beta != 0.0f);
    Fault const f = fault();
    Operands const o(run, l);
    DeviceSpan<half_t const> C(run, l.c, "the bias (source C)");
    DeviceSpan<half_t> D(run, l.d, "D");
    DeviceSpan<int> semaphores(run, l.semaphores, "the split-K semaphores");
    Activation const activation = f == Fault::ActivationSwapped ? swapped(l.activation) : l.activation;
    bool const serial = l.serial_split && l.grid.k() > 1;
    std::vector<float> unrounded(serial ? size_t(o.m) * o.n : 0); // for the fault SplitKUnrounded
    std::vector<float> acc;
    for_each_tile_block(run, l, o, [&](Block const& b) {
        int const tile = b.x + b.y * l.grid.m();
        if (serial && semaphores.load(tile) != b.z)
        {
            run.fault("the semaphore of tile " + std::to_string(b.x) + ", " + std::to_string(b.y) + " holds "
                + std::to_string(semaphores.load(tile)) + " when K slice " + std::to_string(b.z)
                + " starts: a GPU waits for ever");
        }
        bool const lost = f == Fault::KSliceLost && l.grid.k() > 1 && b.z == 1;
        o.accumulate(b.row0, b.rows, b.col0, b.cols, b.k.begin, b.k.end, acc);

        // Slices after the first add what the ones before left in D; only the
        // last applies the activation.
        bool const later = serial && b.z > 0;
        bool const last = !serial || b.z + 1 == l.grid.k();
        float const beta = later ? 1.0f : l.beta;
        bool const source_needed = l.no_beta_scaling || beta != 0.0f;
        for (int i = 0; i < b.rows && !lost; ++i)
        {
            for (int j = 0; j < b.cols; ++j)
            {
                int64_t const row = b.row0 + i;
                int64_t const column = b.col0 + j;
                float source = 0.0f;
                if (source_needed && later)
                {
                    source = f == Fault::SplitKUnrounded ? unrounded[row * o.n + column]
                                                         : float(D.load(row * l.ldd + column));
                }
                else if (source_needed && !C.null() && f != Fault::BiasDropped)
                {
                    source = float(C.load(row * l.ldc + column));
                }
                float const a = acc[size_t(i) * b.cols + j];
                float v = l.no_beta_scaling ? std::fma(l.alpha, a, source) : std::fma(l.alpha, a, beta * source);
                if (last)
                {
                    v = activate(activation, v, l.threshold);
                }
                else if (!unrounded.empty())
                {
                    unrounded[row * o.n + column] = v;
                }
                D.store(row * l.ldd + column_written(column), half_t(v));
            }
        }
        if (serial)
        {
            semaphores.store(tile, b.z + 1 == l.grid.k() ? 0 : b.z + 1);
        }
    });
    write_band(D, o.m, o.n, l.ldd);
}

void run_residual(KernelRun const& run, GemmLaunch const& l)
{
    if (run.grid.z != 1 || l.grid.k() != 1)
    {
        run.fault("launched with " + std::to_string(run.grid.z)
            + " K slices: without a serial reduction they race on the output");
    }
    require_servable(run, l, "the residual", true);
    Fault const f = fault();
    Operands const o(run, l);
    DeviceSpan<half_t const> bias(run, l.bias, "the bias");
    DeviceSpan<half_t const> residual(run, l.c, "the residual");
    DeviceSpan<half_t> D(run, l.d, "D");
    Activation const activation = f == Fault::ActivationSwapped ? swapped(l.activation) : l.activation;
    bool const plus = l.plus != (f == Fault::BinarySwapped);
    std::vector<float> acc;
    for_each_tile_block(run, l, o, [&](Block const& b) {
        o.accumulate(b.row0, b.rows, b.col0, b.cols, b.k.begin, b.k.end, acc);
        for (int i = 0; i < b.rows; ++i)
        {
            for (int j = 0; j < b.cols; ++j)
            {
                int64_t const row = b.row0 + i;
                int64_t const column = b.col0 + j;
                float const v = bias.null() || f == Fault::BiasDropped ? 0.0f : float(bias.load(column));
                float const x = activate(activation, l.alpha * acc[size_t(i) * b.cols + j] + v, 0.0f);
                float const r = l.beta * float(residual.load(row * l.ldc + column));
                float const z = plus ? x + r : x * r;
                float const out = l.unary_relu ? (z > 0.0f ? z : 0.0f) : z;
                D.store(row * l.ldd + column_written(column), half_t(out));
            }
        }
    });
    write_band(D, o.m, o.n, l.ldd);
}

} // namespace

// Geometry is checked before the code size, so a wrong launch is reported even for an empty body.
// A code size of 0 counts as a body; only 1 to 1023 bytes return false.
bool runs_a_body(KernelRun const& run, int threads, size_t shared_storage, int swizzle_log2)
{
    if (run.block.x != unsigned(threads) || run.block.y != 1 || run.block.z != 1)
    {
        run.fault("launched with " + std::to_string(run.block.x) + " x " + std::to_string(run.block.y) + " x "
            + std::to_string(run.block.z) + " threads; the kernel's work split needs " + std::to_string(threads));
    }
    if (run.shared_memory < shared_storage)
    {
        run.fault("launched with " + std::to_string(run.shared_memory) + " bytes of shared memory; its storage needs "
            + std::to_string(shared_storage));
    }
    if (swizzle_log2 != 0)
    {
        run.fault("a swizzled grid (log2 " + std::to_string(swizzle_log2) + ") is not emulated");
    }
    return run.code_bytes == 0 || run.code_bytes >= kEmptyBodyBytes;
}

// Does not look for an empty body itself; the caller must first have true from runs_a_body.
void run_gemm(KernelRun const& run, GemmLaunch const& l)
{
    if (l.residual)
    {
        run_residual(run, l);
    }
    else
    {
        run_plain(run, l);
    }
}

} // namespace marrow_emulation
