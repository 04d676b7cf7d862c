// Emulation of the 144 batched-GEMV kernels: each launched block runs the
// kernel's own block code on the host (gemv_testing's model) on device memory,
// every access checked against the allocation of its operand.
// Linked with gemv_testing into the emulated executables that launch the GEMV.

#include "faults.h"

#include "batched_gemv/gemv_block.h"
#include "batched_gemv/gemv_testing.h"
#include "batched_gemv/kernelLauncher.h"
#include "emulation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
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

// The block code's accesses, each against the allocation of the operand whose
// address it goes through. Operands at one address are named together.
class OperandAccessCheck final : public larkspire::kernels::gemv::HostAccessCheck
{
public:
    OperandAccessCheck(KernelRun const& run, std::vector<std::pair<void const*, char const*>> const& operands)
        : run_(run)
    {
        for (auto const& [address, name] : operands)
        {
            auto same = std::find(addresses_.begin(), addresses_.end(), address);
            if (same == addresses_.end())
            {
                addresses_.push_back(address);
                names_.emplace_back(name);
            }
            else
            {
                names_[size_t(same - addresses_.begin())] += std::string(" and ") + name;
            }
        }
        for (size_t i = 0; i < addresses_.size(); ++i)
        {
            spans_.emplace_back(run, static_cast<uint8_t const*>(addresses_[i]), names_[i].c_str());
        }
    }

    void check(void const* operand, int64_t byte_offset, int bytes, bool write) const override
    {
        char const* const access = write ? "writes" : "reads";
        auto const found = std::find(addresses_.begin(), addresses_.end(), operand);
        if (found == addresses_.end())
        {
            run_.fault(std::string(access) + " through an address that is none of the kernel's operands");
        }
        size_t const i = size_t(found - addresses_.begin());
        spans_[i].require(byte_offset, bytes, access);
        simcuda::require_aligned(run_, static_cast<uint8_t const*>(operand) + byte_offset, bytes, names_[i].c_str());
    }

private:
    KernelRun const& run_;
    std::vector<void const*> addresses_;
    std::vector<std::string> names_;
    std::vector<DeviceSpan<uint8_t const>> spans_;
};

// Installs a check for the block code on this thread for its lifetime.
class CheckInstalled
{
public:
    explicit CheckInstalled(larkspire::kernels::gemv::HostAccessCheck const& check)
    {
        larkspire::kernels::gemv::host_access_check = &check;
    }
    ~CheckInstalled()
    {
        larkspire::kernels::gemv::host_access_check = nullptr;
    }
    CheckInstalled(CheckInstalled const&) = delete;
    CheckInstalled& operator=(CheckInstalled const&) = delete;
};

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
    if (columns > p.n)
    {
        run.fault(std::to_string(blocks) + " blocks compute " + std::to_string(columns) + " columns of an output of "
            + std::to_string(p.n));
    }

    // The blocks read and write the operands of their kernel through checked
    // accesses (in bounds and naturally aligned), straight on device memory:
    // outputs they do not write keep their contents.
    std::vector<std::pair<void const*, char const*>> operands{
        {p.weight, "the weight"}, {p.input, "the input"}, {p.scales, "the scales"}, {output, "the output"}};
    if (c.zeros)
    {
        operands.emplace_back(p.zeros, "the zeros");
    }
    if (c.input_scales)
    {
        operands.emplace_back(p.input_scales, "the input scales");
    }
    if (c.bias)
    {
        operands.emplace_back(p.bias, "the bias");
    }
    OperandAccessCheck const check(run, operands);
    p.output = output;

    // The deliberately wrong kernel leaves its last row as it was.
    DeviceSpan<__half> const out(run, output, "the output");
    int64_t const last_row = int64_t(c.m - 1) * p.n;
    bool const keep_last_row = marrow_emulation::fault() == marrow_emulation::Fault::GemvLastRowUnwritten;
    std::vector<__half> previous;
    for (int64_t j = 0; keep_last_row && j < columns; ++j)
    {
        previous.push_back(out.load(last_row + j));
    }
    {
        CheckInstalled const installed(check);
        gemv_testing::run_model_blocks(c, p, blocks);
    }
    for (size_t j = 0; j < previous.size(); ++j)
    {
        out.store(last_row + int64_t(j), previous[j]);
    }
    marrow_emulation::write_band(out, c.m, p.n, p.n);
}

bool const registered = [] {
    simcuda::add_emulation([](KernelRun const& run) { return kernels().count(run.demangled) != 0; }, emulate);
    return true;
}();

} // namespace
