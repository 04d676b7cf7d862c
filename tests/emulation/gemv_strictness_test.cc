// The GEMV emulation as strict as a device, through the library's launcher on
// the simulated 8.0 device: every access of the block code is checked against
// the allocation of its operand, and outputs no block writes keep their contents.

#include "batched_gemv/gemv_testing.h"
#include "batched_gemv/kernelLauncher.h"
#include "support/device_buffer.h"

#include "simcuda.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
using marrow_test::DeviceBuffer;

// Two rows, 4-bit weights with scales and zeros per 64 rows, a bias and input
// scales: every operand the block code reads. Two blocks of 8 columns, two groups.
gemv_testing::Config const kEveryOperand{2, gemv_testing::WeightOnlyQuantType::FourBit, 64, true, true, true};
int const kN = 16, kK = 128;
uint16_t const kUnwritten = 0x7E00; // a NaN

// A problem's operands on the device, one of them (by its name in the faults)
// allocated `short_bytes` bytes short of what the kernel reads of it.
class DeviceOperands
{
public:
    DeviceOperands(gemv_testing::Problem const& p, std::string const& short_operand = "", size_t short_bytes = 0)
        : short_operand_(short_operand)
        , short_bytes_(short_bytes)
    {
        params = p.params(nullptr);
        params.weight = upload(p.weight, "the weight");
        params.scales = half(upload(p.scales, "the scales"));
        params.zeros = half(upload(p.zeros, "the zeros"));
        params.input = half(upload(p.input, "the input"));
        params.input_scales = half(upload(p.input_scales, "the input scales"));
        params.bias = half(upload(p.bias, "the bias"));
        output = reinterpret_cast<uint16_t*>(
            upload(std::vector<uint16_t>(size_t(p.config.m) * p.n, kUnwritten), "the output"));
        params.output = reinterpret_cast<__half*>(output);
    }

    // What the kernel reads of an operand, less the shortfall when it is the short one.
    size_t allocated(std::string const& operand, size_t bytes) const
    {
        return operand == short_operand_ ? bytes - short_bytes_ : bytes;
    }

    std::vector<uint16_t> download(size_t count) const
    {
        std::vector<uint16_t> out(count);
        EXPECT_EQ(cudaMemcpy(out.data(), output, count * sizeof(uint16_t), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }

    lk::WeightOnlyParams params;
    uint16_t* output = nullptr;

private:
    template <typename T>
    uint8_t* upload(std::vector<T> const& values, std::string const& operand)
    {
        size_t const bytes = allocated(operand, values.size() * sizeof(T));
        buffers_.push_back(std::make_unique<DeviceBuffer<uint8_t>>(bytes));
        EXPECT_EQ(cudaMemcpy(buffers_.back()->ptr, values.data(), bytes, cudaMemcpyHostToDevice), cudaSuccess);
        return buffers_.back()->ptr;
    }

    static __half const* half(uint8_t const* p)
    {
        return reinterpret_cast<__half const*>(p);
    }

    std::string short_operand_;
    size_t short_bytes_;
    std::vector<std::unique_ptr<DeviceBuffer<uint8_t>>> buffers_;
};

// Each operand one access short (a 16-byte load, a half, or for the scales and
// zeros their last group's row): the first access past its allocation faults,
// naming it. The same launch with every operand whole computes the host model.
TEST(GemvStrictness, AnAccessPastAnOperandsAllocationFaultsNamingIt)
{
    gemv_testing::Problem const p = gemv_testing::make_problem(kEveryOperand, kN, kK, gemv_testing::Values::Random, 7);
    {
        simcuda::ScopedReset sim;
        DeviceOperands d(p);
        lk::weight_only_batched_gemv_launcher(d.params, nullptr);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(d.download(size_t(kEveryOperand.m) * kN), gemv_testing::run_model(p));
    }
    struct Case
    {
        char const* operand;
        size_t bytes; // what the kernel reads or writes of it
        size_t short_bytes;
        char const* access;
    };
    size_t const half_bytes = 2;
    Case const cases[] = {
        {"the weight", p.weight.size(), 16, "reads"},
        {"the input", p.input.size() * half_bytes, 16, "reads"},
        {"the input scales", p.input_scales.size() * half_bytes, 16, "reads"},
        {"the scales", p.scales.size() * half_bytes, kN * half_bytes, "reads"},
        {"the zeros", p.zeros.size() * half_bytes, kN * half_bytes, "reads"},
        {"the bias", p.bias.size() * half_bytes, half_bytes, "reads"},
        {"the output", size_t(kEveryOperand.m) * kN * half_bytes, half_bytes, "writes"},
    };
    for (Case const& c : cases)
    {
        simcuda::ScopedReset sim;
        DeviceOperands d(p, c.operand, c.short_bytes);
        // The launcher's check after the launch reports the fault.
        EXPECT_THROW(lk::weight_only_batched_gemv_launcher(d.params, nullptr), std::runtime_error) << c.operand;
        EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << c.operand;
        std::vector<std::string> const faults = simcuda::emulation_faults();
        ASSERT_EQ(faults.size(), 1u) << c.operand;
        std::string const end = std::to_string(c.bytes - c.short_bytes);
        std::string const expected = std::string(c.access) + " " + c.operand + " at byte offset " + end
            + ", outside its allocation (" + end + " bytes from its address)";
        EXPECT_NE(faults[0].find("weight_only_batched_gemv_wrapper"), std::string::npos) << faults[0];
        EXPECT_NE(faults[0].find(expected), std::string::npos) << faults[0] << "\nexpected: " << expected;
    }
}

// The kernel launched again on the first of its two blocks: the second block's
// columns keep what the output held, in every row.
TEST(GemvStrictness, OutputsNoBlockWritesKeepTheirContents)
{
    simcuda::ScopedReset sim;
    gemv_testing::Problem const p = gemv_testing::make_problem(kEveryOperand, kN, kK, gemv_testing::Values::Random, 9);
    DeviceOperands d(p);
    lk::weight_only_batched_gemv_launcher(d.params, nullptr);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    size_t const outputs = size_t(kEveryOperand.m) * kN;
    std::vector<uint16_t> const whole = d.download(outputs);

    std::vector<uint16_t> const unwritten(outputs, kUnwritten);
    ASSERT_EQ(cudaMemcpy(d.output, unwritten.data(), outputs * sizeof(uint16_t), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(simcuda::launches().size(), 1u);
    simcuda::Launch launch = simcuda::launches()[0];
    ASSERT_EQ(launch.grid.x, 2u);
    std::vector<void*> arguments;
    for (simcuda::Parameter const& parameter : launch.parameters)
    {
        arguments.push_back(launch.parameter_block.data() + parameter.offset);
    }
    ASSERT_EQ(cudaLaunchKernel(launch.function, dim3(1), launch.block, arguments.data(), launch.shared_memory, nullptr),
        cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    std::vector<uint16_t> const got = d.download(outputs);
    int const block_columns = gemv_testing::expected_shape(kEveryOperand).columns();
    for (size_t i = 0; i < outputs; ++i)
    {
        bool const first_block = int(i % kN) < block_columns;
        EXPECT_EQ(got[i], first_block ? whole[i] : kUnwritten) << "output " << i;
    }
}

} // namespace
