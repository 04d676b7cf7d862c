// Dispatch and launch of the batched GEMV on the simulated device: which kernel
// each record launches, with which grid, block, shared memory, stream and
// arguments; every refusal in its order; refused launches.
#include "gemv_testing.h"

#include "batched_gemv/kernelLauncher.h"

#include "simcuda.h"
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

namespace lk = larkspire::kernels;
using gemv_testing::Config;
using lk::WeightOnlyQuantType;

// An arbitrary non-null handle. The launch record hands it back for comparison, so a launcher that
// dropped the stream and used the default one would fail.
cudaStream_t const kStream = reinterpret_cast<cudaStream_t>(0x5170);

// A record for `config` with distinct, never dereferenced addresses.
lk::WeightOnlyParams record(const Config& c, int n = 96, int k = 256)
{
    // Seven different addresses let the argument checks tell any two swapped operands apart, and
    // all are multiples of 16, so the alignment checks pass until a test changes one. Operands the
    // config lacks stay null. The default n = 96 divides by the block widths 4, 8 and 16, and k =
    // 256 by both 64 and 128, so an unchanged record is launchable for every configuration.
    auto address = [](uintptr_t a) { return reinterpret_cast<const __half*>(a); };
    lk::WeightOnlyParams p = gemv_testing::record_for(c, n, k);
    p.weight = reinterpret_cast<const uint8_t*>(uintptr_t{0x10000});
    p.scales = address(0x20000);
    p.zeros = c.zeros ? address(0x30000) : nullptr;
    p.input = address(0x40000);
    p.input_scales = c.input_scales ? address(0x50000) : nullptr;
    p.bias = c.bias ? address(0x60000) : nullptr;
    p.output = reinterpret_cast<__half*>(uintptr_t{0x70000});
    return p;
}

class GemvDispatch : public ::testing::Test
{
protected:
    // Runs before each test, so the launch counts asserted below start from zero. The image check
    // is switched off after the reset, so that the reset cannot undo it.
    void SetUp() override
    {
        simcuda::reset();
        // The image check has its own test below; here any configured
        // architecture list will do.
        simcuda::set_image_check(false);
    }
    // Tests below inject a launch failure or replace the device list; resetting here as well keeps
    // that state from reaching other suites in the same program.
    void TearDown() override
    {
        simcuda::reset();
    }
};

// Adds the parameter to the existing fixture through WithParamInterface, because TestWithParam
// would bring in a second ::testing::Test base. SetUp and TearDown therefore apply to every
// parameterized case too.
class GemvDispatchKernels : public GemvDispatch, public ::testing::WithParamInterface<Config>
{
};

// Compares one launch with expectations built separately from the dispatch: the shape from
// expected_shape(), the name from kernel_name() and the arguments from the record. For example,
// one-row, 8-bit, per-channel has blocks of 4 columns, so n = 96 must give a grid of 24.
TEST_P(GemvDispatchKernels, LaunchesItsKernelWithItsGeometryAndArguments)
{
    Config const c = GetParam();
    gemv_testing::Shape const s = gemv_testing::expected_shape(c);
    lk::WeightOnlyParams const p = record(c);
    ASSERT_NO_THROW(lk::weight_only_batched_gemv_launcher(p, kStream));

    std::vector<simcuda::Launch> const launches = simcuda::launches();
    // Fatal, because launches[0] is read next.
    ASSERT_EQ(launches.size(), 1u);
    simcuda::Launch const& l = launches[0];
    EXPECT_EQ(l.demangled, gemv_testing::kernel_name(c));
    EXPECT_EQ(l.status, cudaSuccess);
    EXPECT_EQ(l.grid.x, static_cast<unsigned>(p.n / s.columns()));
    EXPECT_EQ(l.grid.y * l.grid.z, 1u);
    EXPECT_EQ(l.block.x, static_cast<unsigned>(s.threads));
    EXPECT_EQ(l.block.y * l.block.z, 1u);
    // The size depends on the row count as well as the shape: 4 bytes for every warp, row and
    // column of the block.
    EXPECT_EQ(l.shared_memory, static_cast<size_t>(s.shared_bytes(c.m)));
    EXPECT_EQ(l.stream, kStream);

    // The 64-byte parameter block: seven addresses, then n and k.
    ASSERT_TRUE(l.parameters_known);
    // Seven 8-byte pointers fill offsets 0 to 55, then the two ints sit at 56 and 60, which ends
    // the block at 64. Reordering the kernel's parameters or changing the type of one shows here
    // or in the argument checks that follow.
    ASSERT_EQ(l.parameters.size(), 9u);
    for (size_t i = 0; i < 9; ++i)
    {
        EXPECT_EQ(l.parameters[i].offset, i < 7 ? 8 * i : 56 + 4 * (i - 7)) << "parameter " << i;
    }
    EXPECT_EQ(l.argument<const void*>(0), p.weight);
    EXPECT_EQ(l.argument<const void*>(1), p.scales);
    // For a configuration without zero points this expects null, so the kernel must still be
    // passed the unused operand in its place. The same holds for the input scales and the bias.
    EXPECT_EQ(l.argument<const void*>(2), p.zeros);
    EXPECT_EQ(l.argument<const void*>(3), p.input);
    EXPECT_EQ(l.argument<const void*>(4), p.input_scales);
    EXPECT_EQ(l.argument<const void*>(5), p.bias);
    EXPECT_EQ(l.argument<const void*>(6), p.output);
    EXPECT_EQ(l.argument<int>(7), p.n);
    EXPECT_EQ(l.argument<int>(8), p.k);
    // A successful launch must leave no CUDA error pending for the caller to find later.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(AllKernels, GemvDispatchKernels, ::testing::ValuesIn(gemv_testing::all_kernel_configs()),
    [](const ::testing::TestParamInfo<Config>& info) { return gemv_testing::test_name(info.param); });

// The shared-memory sizes of the instance table, per unit: per-channel and
// group-wise.
TEST_F(GemvDispatch, SharedMemoryMatchesTheInstanceTable)
{
    // The byte counts are literals and do not go through expected_shape(), so a mistake made in
    // both that function and the dispatch still shows. For example, four rows at 4 bits
    // per-channel have 16 columns and 8 warps: 4 * 8 * 4 * 16 = 2048.
    struct Row
    {
        int m;
        WeightOnlyQuantType width;
        int per_channel_bytes;
        int group_wise_bytes;
    };
    for (Row const r : {Row{1, WeightOnlyQuantType::FourBit, 96, 256}, Row{1, WeightOnlyQuantType::EightBit, 128, 128},
             Row{2, WeightOnlyQuantType::FourBit, 256, 512}, Row{2, WeightOnlyQuantType::EightBit, 256, 256},
             Row{3, WeightOnlyQuantType::FourBit, 768, 384}, Row{3, WeightOnlyQuantType::EightBit, 384, 192},
             Row{4, WeightOnlyQuantType::FourBit, 2048, 512}, Row{4, WeightOnlyQuantType::EightBit, 512, 256}})
    {
        // Drops the previous row's launches, so that index 0 is this row's per-channel launch and
        // index 1 its group-wise one. The two calls below must keep that order.
        simcuda::clear_records();
        lk::weight_only_batched_gemv_launcher(record(Config{r.m, r.width, 0}), kStream);
        lk::weight_only_batched_gemv_launcher(record(Config{r.m, r.width, 128}), kStream);
        std::vector<simcuda::Launch> const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(launches[0].shared_memory, static_cast<size_t>(r.per_channel_bytes)) << "m=" << r.m;
        EXPECT_EQ(launches[1].shared_memory, static_cast<size_t>(r.group_wise_bytes)) << "m=" << r.m;
    }
}

// Sets fields that would matter to a group-wise record: group size 77 and activation 0 are both
// refused there. Since 256 is not a multiple of 77, the launch also shows that the k check leaves
// the group size out. The expected kernel is the one for the config without zeros or bias.
TEST_F(GemvDispatch, PerChannelIgnoresZerosBiasGroupSizeAndActivation)
{
    for (auto width : {WeightOnlyQuantType::FourBit, WeightOnlyQuantType::EightBit})
    {
        simcuda::clear_records();
        Config const clean{2, width, 0};
        lk::WeightOnlyParams p = record(clean);
        p.zeros = reinterpret_cast<const __half*>(uintptr_t{0x30000});
        p.bias = reinterpret_cast<const __half*>(uintptr_t{0x60000});
        p.group_size = 77;
        p.activation = 0;
        lk::weight_only_batched_gemv_launcher(p, kStream);
        std::vector<simcuda::Launch> const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0].demangled, gemv_testing::kernel_name(clean));
    }
}

// n = 0 counts as a multiple of any block width, so it passes the size check and must return
// without a launch, an exception or a pending error. An empty output is not a way past the other
// checks: refusals() has a misaligned weight with n = 0 that is still refused.
TEST_F(GemvDispatch, EmptyOutputLaunchesNothing)
{
    for (Config const c :
        {Config{1, WeightOnlyQuantType::EightBit, 0}, Config{4, WeightOnlyQuantType::FourBit, 64, true}})
    {
        EXPECT_NO_THROW(lk::weight_only_batched_gemv_launcher(record(c, 0), kStream)) << c.describe();
    }
    EXPECT_TRUE(simcuda::launches().empty());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Unlike n = 0, k = 0 must still launch, because the outputs exist and have to receive the bias.
// With 8 columns per block, n = 32 gives 4 blocks.
TEST_F(GemvDispatch, EmptyReductionStillWritesTheOutput)
{
    Config const c{3, WeightOnlyQuantType::FourBit, 128, false, true};
    lk::weight_only_batched_gemv_launcher(record(c, 32, 0), kStream);
    ASSERT_EQ(simcuda::launches().size(), 1u);
    EXPECT_EQ(simcuda::launches()[0].grid.x, 4u);
}

// One broken record: `change` is applied to a valid record of `config`, and `message` is the
// complete text expected, not a fragment. `what` only labels a failure.
struct Refusal
{
    const char* what;
    Config config;
    std::function<void(lk::WeightOnlyParams&)> change;
    std::string message;
};

std::string const kBatch = "Weight only cuda kernel only supported bs <= 4";
std::string const kGroup = "Only support groupwise weight only for gs=64/128";

// Builds a pointer from a plain number. It is only passed along and compared, never dereferenced,
// so misaligned values are fine here.
template <typename T>
T* at(uintptr_t address)
{
    return reinterpret_cast<T*>(address);
}

// The address is passed as text so that each case spells out the expected hexadecimal form, with
// its 0x prefix and no padding.
std::string misaligned(const char* operand, const char* address)
{
    return std::string("Weight only cuda kernel requires ") + operand + " to be 16-byte aligned, got address "
        + address;
}

// Cases that break two fields at once pin the order of the checks, since the message shows which
// check came first; a case with one broken field pins only the message. When adding a check to the
// launcher, add a case that also breaks the neighbouring check's field.
std::vector<Refusal> refusals()
{
    // The bases differ in the divisors their records must meet. For n these are 4 for pc8 and
    // gw128, 8 for gw and 16 for pc4, so n = 24 is refused for pc4 though it is a multiple of 8.
    // For k it is 64, but 128 for gw128, which is why k = 192 = 3 * 64 is refused there.
    Config const pc8{1, WeightOnlyQuantType::EightBit, 0};
    Config const pc4{4, WeightOnlyQuantType::FourBit, 0};
    Config const gw{2, WeightOnlyQuantType::FourBit, 64, true, false};
    Config const gw128{3, WeightOnlyQuantType::EightBit, 128};
    // The one base with input scales, needed by the two cases about their alignment.
    Config const scaled{2, WeightOnlyQuantType::EightBit, 64, false, true, true};
    return {
        {"unknown scale kind before m", pc8, [](auto& p) { p.scale_kind = 7; p.m = 5; }, "Unknown ScaleKind"},
        {"negative scale kind", gw, [](auto& p) { p.scale_kind = -1; }, "Unknown ScaleKind"},
        {"per-channel width before m", pc8, [](auto& p) { p.weight_width = 2; p.m = 9; }, "Unknown QuantType"},
        {"per-channel m = 0", pc8, [](auto& p) { p.m = 0; }, kBatch},
        {"per-channel m = 5", pc4, [](auto& p) { p.m = 5; }, kBatch},
        {"per-channel negative m", pc8, [](auto& p) { p.m = -1; }, kBatch},
        {"group-wise m before group size", gw, [](auto& p) { p.m = 9; p.group_size = 32; }, kBatch},
        {"group-wise m = 0", gw, [](auto& p) { p.m = 0; }, kBatch},
        {"group size 32 before width", gw, [](auto& p) { p.group_size = 32; p.weight_width = 2; }, kGroup},
        {"group size 0", gw128, [](auto& p) { p.group_size = 0; }, kGroup},
        {"group-wise width before activation", gw, [](auto& p) { p.weight_width = 2; p.activation = 0; },
            "Unknown QuantType"},
        {"group-wise activation", gw128, [](auto& p) { p.activation = 0; }, "Use unsupported activation"},
        {"input type, per-channel", pc8, [](auto& p) { p.input_type = 1; p.n = 3; }, "Unknown InputType"},
        {"input type, group-wise", gw, [](auto& p) { p.input_type = 1; }, "Unknown InputType"},
        {"n below the block", pc8, [](auto& p) { p.n = 3; },
            "Weight only cuda kernel requires n to be a non-negative multiple of 4, got n = 3"},
        {"n off the block", pc4, [](auto& p) { p.n = 24; },
            "Weight only cuda kernel requires n to be a non-negative multiple of 16, got n = 24"},
        {"negative n", gw, [](auto& p) { p.n = -8; },
            "Weight only cuda kernel requires n to be a non-negative multiple of 8, got n = -8"},
        {"n before k", gw128, [](auto& p) { p.n = 6; p.k = 100; },
            "Weight only cuda kernel requires n to be a non-negative multiple of 4, got n = 6"},
        {"k off the tile", pc8, [](auto& p) { p.k = 100; },
            "Weight only cuda kernel requires k to be a non-negative multiple of 64, got k = 100"},
        {"k off the group", gw128, [](auto& p) { p.k = 192; },
            "Weight only cuda kernel requires k to be a non-negative multiple of 128, got k = 192"},
        {"negative k", gw, [](auto& p) { p.k = -64; },
            "Weight only cuda kernel requires k to be a non-negative multiple of 64, got k = -64"},
        {"k before alignment", pc8, [](auto& p) { p.k = 96; p.weight = at<const uint8_t>(0x10001); },
            "Weight only cuda kernel requires k to be a non-negative multiple of 64, got k = 96"},
        {"odd weight address", pc8, [](auto& p) { p.weight = at<const uint8_t>(0x10001); },
            misaligned("weight", "0x10001")},
        {"weight 8 bytes off", gw, [](auto& p) { p.weight = at<const uint8_t>(0x10008); },
            misaligned("weight", "0x10008")},
        {"weight before input", pc4,
            [](auto& p) { p.weight = at<const uint8_t>(0x10004); p.input = at<const __half>(0x40002); },
            misaligned("weight", "0x10004")},
        {"input one half off", pc4, [](auto& p) { p.input = at<const __half>(0x40002); },
            misaligned("input", "0x40002")},
        {"input before input scales", scaled,
            [](auto& p) { p.input = at<const __half>(0x40008); p.input_scales = at<const __half>(0x50002); },
            misaligned("input", "0x40008")},
        {"input scales 8 bytes off", scaled, [](auto& p) { p.input_scales = at<const __half>(0x50008); },
            misaligned("input_scales", "0x50008")},
        {"misaligned weight with nothing to compute", gw128,
            [](auto& p) { p.n = 0; p.weight = at<const uint8_t>(0x10002); }, misaligned("weight", "0x10002")},
    };
}

TEST_F(GemvDispatch, RefusalsComeInOrderBeforeAnyLaunch)
{
    // Each case starts from a fresh record, so changes do not add up. The launch list is not
    // cleared in between: if one case launches, the later ones report it as well, and the first
    // label reported is the culprit.
    for (Refusal const& r : refusals())
    {
        lk::WeightOnlyParams p = record(r.config);
        r.change(p);
        EXPECT_EQ(marrow_test::failure_text([&] { lk::weight_only_batched_gemv_launcher(p, kStream); }), r.message)
            << r.what;
        EXPECT_TRUE(simcuda::launches().empty()) << r.what;
    }
}

// Scales, zero points, bias and output are read and written 2 bytes at a time.
TEST_F(GemvDispatch, TwoByteOperandsNeedOnlyTheirNaturalAlignment)
{
    // The offsets from a 16-byte boundary are 2, 6, 10 and 14: all even, none a multiple of 4. A
    // check for even 4-byte alignment on any of these operands would refuse this record.
    lk::WeightOnlyParams p = record(Config{3, WeightOnlyQuantType::FourBit, 128, true, true, false});
    p.scales = at<const __half>(0x20002);
    p.zeros = at<const __half>(0x30006);
    p.bias = at<const __half>(0x6000A);
    p.output = at<__half>(0x7000E);
    ASSERT_NO_THROW(lk::weight_only_batched_gemv_launcher(p, kStream));
    ASSERT_EQ(simcuda::launches().size(), 1u);
    // The addresses must arrive as given, not rounded to a boundary.
    EXPECT_EQ(simcuda::launches()[0].argument<const void*>(1), p.scales);
    EXPECT_EQ(simcuda::launches()[0].argument<const void*>(6), p.output);
}

TEST_F(GemvDispatch, GroupWiseSelectionRefusesOtherScaleKinds)
{
    // Calls the group-wise selection directly, because the launcher would send a per-channel
    // record down its other path. Group size 64 is itself acceptable, so only the scale kind can
    // cause the refusal, which uses the group-size message.
    lk::WeightOnlyParams p = record(Config{1, WeightOnlyQuantType::EightBit, 64});
    p.scale_kind = static_cast<int32_t>(lk::WeightOnlyScaleKind::PerChannel);
    EXPECT_EQ(marrow_test::failure_text([&] { lk::select_groupwise_weight_only<2, 1, 256>(p, kStream); }), kGroup);
    EXPECT_TRUE(simcuda::launches().empty());
}

// The CUDA status report of the launch check: "[MC][ERROR] CUDA runtime error:
// <unknown> <path of kernelLauncher.cu>:<line> \n", the path as the build spells it.
void expect_launch_report(const std::function<void()>& call)
{
    // Only the two ends of the report are compared, since the directories in between depend on the
    // build. The line number comes from kLaunchCheckLine, so edits that move the check in the
    // launcher do not need a change here.
    std::string const text = marrow_test::failure_text(call);
    std::string const head = "[MC][ERROR] CUDA runtime error: <unknown> ";
    std::string const tail = "batched_gemv/kernelLauncher.cu:" + std::to_string(lk::gemv::kLaunchCheckLine) + " \n";
    // Keeps the subtractions below from wrapping around on a short text. Being fatal, it leaves
    // this helper only; the calling test goes on.
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // Makes sure the tail starts at a whole directory name, not at the end of a longer one.
    char const before = text[text.size() - tail.size() - 1];
    EXPECT_TRUE(before == '/' || before == ' ') << text;
}

TEST_F(GemvDispatch, RefusedLaunchIsReportedAndClearsTheError)
{
    // Set once, and it holds for both launches of the loop, one per-channel and one group-wise.
    simcuda::fail("cudaLaunchKernel", cudaErrorLaunchOutOfResources);
    for (Config const c :
        {Config{1, WeightOnlyQuantType::FourBit, 0}, Config{4, WeightOnlyQuantType::EightBit, 128, true, true, true}})
    {
        expect_launch_report([&] { lk::weight_only_batched_gemv_launcher(record(c), kStream); });
        // cudaGetLastError() returns the pending error and resets it, so success here means the
        // launcher's check had already taken it. Otherwise a later, unrelated call would be blamed
        // for this launch.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the check consumes the launch error";
    }
    std::vector<simcuda::Launch> const launches = simcuda::launches();
    // The simulated device records refused launches too, with the status they returned.
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].status, cudaErrorLaunchOutOfResources);
}

TEST_F(GemvDispatch, DeviceWithoutAnImageIsReported)
{
    // Turns on what SetUp switched off, then leaves a single device of architecture 70. The test
    // relies on the kernels being built without an image which that device can run.
    simcuda::set_image_check(true);
    simcuda::set_devices({simcuda::architecture(70)});
    expect_launch_report(
        [] { lk::weight_only_batched_gemv_launcher(record(Config{2, WeightOnlyQuantType::EightBit, 0}), kStream); });
    ASSERT_EQ(simcuda::launches().size(), 1u);
    // The report has the same wording for every launch error, so the recorded status is what shows
    // that the missing image was the cause.
    EXPECT_EQ(simcuda::launches()[0].status, cudaErrorNoKernelImageForDevice);
}

} // namespace
