// Emulation of the 144 batched-GEMV kernels: each launched block runs the
// kernel's own block code on the host (gemv_testing's model), after the
// operands' extents and alignment are checked against their allocations.
// Linked with gemv_testing into the emulated executables that launch the GEMV.

#include "faults.h"

#include "batched_gemv/gemv_testing.h"
#include "batched_gemv/kernelLauncher.h"
#include "emulation.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

using gemv_testing::Config;
using simcuda::DeviceSpan;
using simcuda::KernelRun;

// The kernels by their demangled names.
std::map<std::string, Config> const& kernels()
{
    static std::map<std::string, Config> const by_name = [] {
        std::map<std::string, Config> names;
        for (Config const& c : gemv_testing::all_kernel_configs())
        {
            names.emplace(gemv_testing::kernel_name(c), c);
        }
        return names;
    }();
    return by_name;
}

void emulate(KernelRun const& run)
{
    Config const c = kernels().at(run.demangled);
    gemv_testing::Shape const shape = gemv_testing::expected_shape(c);
    if (run.block.x != unsigned(shape.threads) || run.block.y != 1 || run.block.z != 1 || run.grid.y != 1
        || run.grid.z != 1)
    {
        run.fault("launched as " + std::to_string(run.grid.x) + " x " + std::to_string(run.grid.y) + " x "
            + std::to_string(run.grid.z) + " blocks of " + std::to_string(run.block.x) + " x "
            + std::to_string(run.block.y) + " x " + std::to_string(run.block.z)
            + " threads; the kernel's work split needs one row of blocks of " + std::to_string(shape.threads));
    }
    if (run.shared_memory < size_t(shape.shared_bytes(c.m)))
    {
        run.fault("launched with " + std::to_string(run.shared_memory) + " bytes of shared memory; its per-warp sums need "
            + std::to_string(shape.shared_bytes(c.m)));
    }

    larkspire::kernels::WeightOnlyParams p{};
    p.weight = run.argument<uint8_t const*>(0);
    p.scales = run.argument<__half const*>(1);
    p.zeros = run.argument<__half const*>(2);
    p.input = run.argument<__half const*>(3);
    p.input_scales = run.argument<__half const*>(4);
    p.bias = run.argument<__half const*>(5);
    __half* const output = run.argument<__half*>(6);
    p.n = run.argument<int>(7);
    p.k = run.argument<int>(8);
    int const blocks = int(run.grid.x);
    int64_t const columns = int64_t(blocks) * shape.columns(); // the columns the blocks compute
    int64_t const k = p.k;
    if (columns > p.n)
    {
        run.fault(std::to_string(blocks) + " blocks compute " + std::to_string(columns) + " columns of an output of "
            + std::to_string(p.n));
    }

    // What the blocks read: the weight of their column groups (2k bytes each
    // for 8-bit, k for 4-bit), every activation row, the input scales, the
    // scales, zeros and bias of their columns (row-wise per group), and the
    // outputs they write.
    int64_t const group_rows = c.group_size ? k / c.group_size : 1;
    DeviceSpan<uint8_t const>(run, p.weight, "the weight")
        .require(0, columns * k * (c.width == gemv_testing::WeightOnlyQuantType::FourBit ? 4 : 8) / 8);
    DeviceSpan<__half const>(run, p.input, "the input").require(0, int64_t(c.m) * k);
    DeviceSpan<__half const>(run, p.scales, "the scales").require(0, (group_rows - 1) * p.n + columns);
    if (c.zeros)
    {
        DeviceSpan<__half const>(run, p.zeros, "the zeros").require(0, (group_rows - 1) * p.n + columns);
    }
    if (c.input_scales)
    {
        DeviceSpan<__half const>(run, p.input_scales, "the input scales").require(0, k);
        simcuda::require_aligned(run, p.input_scales, 16, "the input scales");
    }
    if (c.bias)
    {
        DeviceSpan<__half const>(run, p.bias, "the bias").require(0, columns);
    }
    simcuda::require_aligned(run, p.weight, 16, "the weight");
    simcuda::require_aligned(run, p.input, 16, "the input");

    // The blocks write into a copy of the output, whose written elements are
    // then stored through the output's span.
    std::vector<__half> scratch(size_t(c.m) * p.n);
    p.output = scratch.data();
    gemv_testing::run_model_blocks(c, p, blocks);
    DeviceSpan<__half> out(run, output, "the output");
    int const rows = marrow_emulation::fault() == marrow_emulation::Fault::GemvLastRowUnwritten ? c.m - 1 : c.m;
    for (int r = 0; r < rows; ++r)
    {
        for (int64_t j = 0; j < columns; ++j)
        {
            out.store(r * int64_t(p.n) + j, scratch[size_t(r) * p.n + j]);
        }
    }
    marrow_emulation::write_band(out, c.m, p.n, p.n);
}

bool const registered = [] {
    simcuda::add_emulation([](KernelRun const& run) { return kernels().count(run.demangled) != 0; }, emulate);
    return true;
}();

} // namespace
