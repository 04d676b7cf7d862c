// The mixed-type GEMM runner, its architecture dispatch and the exported GEMM
// entry points on the simulated device: the occupancy queries and the one
// launch of a call on each GPU generation and at the edges of their ranges, the
// kernel each activation reaches, the rejections and the constructor's failing
// device queries, the trace texts and the DEBUG lines of a whole call. A
// device that is to run a kernel but that the build has no code for runs the
// kernels of any image, as if the code existed.

#include "gemm_kernel/dispatch_trace_lines.h"
#include "gemm_kernel/launcher_testing.h"
#include "support/library_images.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace.h"
#include "utils/logger.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;
using marrowcore::ActivationType;
using marrowcore::CutlassTileConfig;
using marrowcore::SplitKMode;
using marrowcore::mixed_gemm_detail::RunnerMember;

using Runner8 = marrowcore::CutlassFpAIntBGemmRunner<half_t, unsigned char>;
using Runner4 = marrowcore::CutlassFpAIntBGemmRunner<half_t, uint4b>;

constexpr char kOccupancyQuery[] = "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags";
constexpr char kNoConfig[] = "[MC Error] Heurisitc failed to find a valid config.";
constexpr char kArchRefused[]
    = "[MC Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";
constexpr char kTemplateFile[] = "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h";
constexpr char kOccupancyLine45[] = "cutlass_extensions/compute_occupancy.h:45 \n";

// Offsets in the kernel's parameter block: the source (bias) pointer and its
// row stride.
constexpr size_t kBiasPointer = 240;
constexpr size_t kBiasStride = 248;

// One call's operands: fake device addresses, never dereferenced.
struct Gemm
{
    half_t const* A = fake_address<half_t const>(0x10000000);
    void const* B = fake_address<void const>(0x20000000);
    half_t const* scales = fake_address<half_t const>(0x30000000);
    half_t const* bias = fake_address<half_t const>(0x40000000);
    half_t* C = fake_address<half_t>(0x50000000);
    int m = 16;
    int n = 4096;
    int k = 4096;
    int bias_stride = 0;
    char* workspace = nullptr;
    size_t workspace_size = 0;

    void fp16_int() const
    {
        marrowcore::gemm_fp16_int(
            A, static_cast<unsigned char const*>(B), scales, C, m, n, k, workspace, workspace_size, kStream);
    }

    template <typename W>
    void bias_act(std::optional<std::string> activation) const
    {
        marrowcore::gemm_fp16_int_bias_act<W>(A, static_cast<W const*>(B), scales, bias, C, std::move(activation), m,
            n, k, bias_stride, workspace, workspace_size, kStream);
    }
};

using BiasActFn = void (Gemm::*)(std::optional<std::string>) const;

struct Width
{
    int bits;
    BiasActFn bias_act;
};

Width const kWidths[] = {
    {8, &Gemm::bias_act<unsigned char>},
    {4, &Gemm::bias_act<uint4b>},
};

// A device of compute capability major.minor with the default properties of
// the nearest architecture the simulated device knows.
void use_device(int major, int minor)
{
    int const sm = major * 10 + minor;
    int const nearest = sm < 75 ? 70 : sm < 80 ? 75 : sm < 86 ? 80 : sm < 89 ? 86 : sm < 90 ? 89 : 90;
    simcuda::SimulatedDevice device = simcuda::architecture(nearest);
    device.major = major;
    device.minor = minor;
    simcuda::set_devices({device});
}

class GemmRunner : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;

    static simcuda::Launch only_launch()
    {
        auto const launches = simcuda::launches();
        EXPECT_EQ(launches.size(), 1u);
        return launches.empty() ? simcuda::Launch{} : launches.front();
    }

    // The kernel of one instance, queued on the caller's stream with its grid,
    // 128 threads and its shared storage.
    static void expect_launch(simcuda::Launch const& l, std::string const& kernel, dim3 grid, size_t shared_bytes)
    {
        EXPECT_EQ(l.status, cudaSuccess);
        EXPECT_EQ(describe_kernel(l.name), kernel);
        EXPECT_EQ(l.grid.x, grid.x);
        EXPECT_EQ(l.grid.y, grid.y);
        EXPECT_EQ(l.grid.z, grid.z);
        EXPECT_EQ(l.block.x, 128u);
        EXPECT_EQ(l.shared_memory, shared_bytes);
        EXPECT_EQ(l.stream, kStream);
    }

    static void expect_nothing_queued()
    {
        EXPECT_TRUE(simcuda::launches().empty());
        EXPECT_TRUE(simcuda::memsets().empty());
    }
};

// "[MC][ERROR] <detail> Assertion fail: <path of the runner's template>:<line> \n".
void expect_assertion(std::string const& text, std::string const& detail, int line)
{
    std::string const head = "[MC][ERROR] " + detail + " Assertion fail: ";
    std::string const tail = std::string(kTemplateFile) + ":" + std::to_string(line) + " \n";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GE(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

std::string debug_line(std::string const& text)
{
    return "[MC][DEBUG] " + text + "\n";
}

// ---- trace texts ----

TEST(GemmRunnerTrace, SignatureTexts)
{
    namespace detail = marrowcore::mixed_gemm_detail;
    std::string const u8 = "T = cutlass::half_t; WeightType = unsigned char";
    std::string const u4 = "T = cutlass::half_t; WeightType = cutlass::integer_subbyte<4, false>";
    std::string const tail = "; size_t = long unsigned int; cudaStream_t = CUstream_st*]";
    std::string const runner = "marrowcore::CutlassFpAIntBGemmRunner<T, WeightType>::";
    std::string const run_gemm = "void " + runner
        + "run_gemm(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, char*, size_t, "
          "cudaStream_t) [with EpilogueTag = marrowcore::";
    std::string const dispatch = "void " + runner
        + "dispatch_to_arch(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
          "marrowcore::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with EpilogueTag = marrowcore::";
    struct Case
    {
        std::string text;
        std::string expected;
    };
    Case const cases[] = {
        {detail::runner_signature<half_t, unsigned char>(RunnerMember::Constructor),
            runner + "CutlassFpAIntBGemmRunner() [with " + u8 + "]"},
        {detail::runner_signature<half_t, uint4b>(RunnerMember::Constructor),
            runner + "CutlassFpAIntBGemmRunner() [with " + u4 + "]"},
        {detail::runner_signature<half_t, unsigned char>(RunnerMember::Destructor),
            runner + "~CutlassFpAIntBGemmRunner() [with " + u8 + "]"},
        {detail::runner_signature<half_t, uint4b>(RunnerMember::Destructor),
            runner + "~CutlassFpAIntBGemmRunner() [with " + u4 + "]"},
        {detail::runner_signature<half_t, unsigned char>(RunnerMember::Gemm),
            "void " + runner
                + "gemm(const T*, const WeightType*, const T*, T*, int, int, int, char*, size_t, cudaStream_t) [with "
                + u8 + tail},
        {detail::runner_signature<half_t, uint4b>(RunnerMember::GemmBiasAct),
            "void " + runner
                + "gemm_bias_act(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
                  "marrowcore::ActivationType, char*, size_t, cudaStream_t) [with "
                + u4 + tail},
        {detail::runner_tag_signature<half_t, unsigned char, marrowcore::EpilogueOpNoBias>(RunnerMember::RunGemm),
            run_gemm + "EpilogueOpNoBias; " + u8 + tail},
        {detail::runner_tag_signature<half_t, uint4b, marrowcore::EpilogueOpBiasMcGelu>(RunnerMember::RunGemm),
            run_gemm + "EpilogueOpBiasMcGelu; " + u4 + tail},
        {detail::runner_tag_signature<half_t, unsigned char, marrowcore::EpilogueOpNoBias>(
             RunnerMember::DispatchToArch),
            dispatch + "EpilogueOpNoBias; " + u8 + tail},
        {detail::runner_tag_signature<half_t, uint4b, marrowcore::EpilogueOpBiasReLU>(RunnerMember::DispatchToArch),
            dispatch + "EpilogueOpBiasReLU; " + u4 + tail},
        {detail::runner_tag_signature<half_t, unsigned char, marrowcore::EpilogueOpBiasSilu>(
             RunnerMember::DispatchToArch),
            dispatch + "EpilogueOpBiasSilu; " + u8 + tail},
        {detail::runner_tag_signature<half_t, uint4b, marrowcore::EpilogueOpBias>(RunnerMember::DispatchToArch),
            dispatch + "EpilogueOpBias; " + u4 + tail},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(c.text, c.expected);
    }
}

// One gemm_bias_act call on 8.6, in order: the constructor, gemm_bias_act,
// run_gemm, then per candidate its query through dispatch_to_arch, the three
// levels of the tile and stage dispatch and its own launcher, the same road
// once more for the launch, and the destructor. Nothing at INFO.
TEST_F(GemmRunner, DebugLinesOfOneCall)
{
    namespace detail = marrowcore::mixed_gemm_detail;
    using Tag = marrowcore::EpilogueOpBiasMcGelu;
    simcuda::set_device_count(1, 86);
    std::string const u8 = "unsigned char";
    std::string const sm80 = "cutlass::arch::Sm80";
    std::string const tag = "EpilogueOpBiasMcGelu";
    std::string const dispatch
        = debug_line(detail::runner_tag_signature<half_t, unsigned char, Tag>(RunnerMember::DispatchToArch));
    auto road = [&](int tile_m, int stages) {
        return dispatch + form1(u8, sm80, tag) + form2(u8, sm80, tag, tile_m)
            + (stages == 2 ? form3(u8, sm80, tag, tile_m) : form5(u8, tag, tile_m, stages))
            + launcher_line(u8, sm80, tag, tile_m, stages);
    };
    std::string expected = debug_line(detail::runner_signature<half_t, unsigned char>(RunnerMember::Constructor))
        + debug_line(detail::runner_signature<half_t, unsigned char>(RunnerMember::GemmBiasAct))
        + debug_line(detail::runner_tag_signature<half_t, unsigned char, Tag>(RunnerMember::RunGemm));
    for (int tile_m : {32, 64, 128})
    {
        for (int stages : {2, 3, 4})
        {
            expected += road(tile_m, stages);
        }
    }
    expected += road(32, 4) + debug_line(detail::runner_signature<half_t, unsigned char>(RunnerMember::Destructor));

    Gemm const g;
    auto const call = [&] { g.bias_act<unsigned char>("gelu"); };
    Printed const debug = run_logged("DEBUG", call);
    EXPECT_EQ(debug.failure, "");
    EXPECT_EQ(debug.out, expected);
    EXPECT_EQ(debug.err, "");

    for (char const* level : {"INFO", static_cast<char const*>(nullptr)})
    {
        simcuda::clear_records();
        Printed const quiet = run_logged(level, call);
        EXPECT_EQ(quiet.failure, "");
        EXPECT_EQ(quiet.out + quiet.err, "");
        EXPECT_EQ(simcuda::launches().size(), 1u);
    }
}

// ---- one call per GPU generation ----

TEST_F(GemmRunner, Ampere86QueriesNineCandidatesAndLaunchesTheShortTileAtFourStages)
{
    simcuda::set_device_count(1, 86);
    Gemm const g;
    ASSERT_NO_THROW(g.fp16_int());
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 9);
    simcuda::Launch const l = only_launch();
    expect_launch(l, "int8_EpilogueOpNoBias_32x128x64_stages4", dim3(1, 32, 1), 49408);
    EXPECT_EQ(read_at<uintptr_t>(l, kBiasPointer), 0u);
    EXPECT_TRUE(simcuda::memsets().empty());
}

TEST_F(GemmRunner, Turing75QueriesThreeCandidatesAndSplitsKWithAWorkspace)
{
    simcuda::set_device_count(1, 75);
    marrow_test::check_images_where_built(75);
    Gemm g;
    ASSERT_NO_THROW(g.fp16_int());
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 3);
    expect_launch(only_launch(), "sm75_int8_EpilogueOpNoBias_32x128x64_stages2", dim3(1, 32, 1), 24832);
    EXPECT_TRUE(simcuda::memsets().empty());

    // n 1024: 8 output tiles of 32 rows in waves of 80 (two blocks on each of
    // 40 multiprocessors). The factor whose slices hold whole K tiles (1, 2, 4,
    // and with k 3584 also 7) with the most blocks in the wave wins when its 8
    // semaphores fit the workspace, and they are cleared first; 31 bytes leave
    // factor 1, without a warning.
    struct Case
    {
        int k;
        size_t workspace_size;
        int split;
    };
    Case const cases[] = {{4096, 10000, 4}, {3584, 10000, 7}, {3584, 32, 7}, {3584, 31, 1}};
    Instance const& inst = find_turing_instance(8, Epilogue::NoBias, 32);
    for (Case const& c : cases)
    {
        SCOPED_TRACE("k " + std::to_string(c.k) + ", " + std::to_string(c.workspace_size) + " bytes");
        simcuda::clear_records();
        g.n = 1024;
        g.k = c.k;
        g.workspace = fake_address<char>(0x60000000);
        g.workspace_size = c.workspace_size;
        Printed const printed = run_logged(nullptr, [&] { g.fp16_int(); });
        EXPECT_EQ(printed.failure, "");
        EXPECT_EQ(printed.out + printed.err, "");
        auto const memsets = simcuda::memsets();
        ASSERT_EQ(memsets.size(), c.split > 1 ? 1u : 0u);
        if (c.split > 1)
        {
            EXPECT_EQ(memsets[0].pointer, g.workspace);
            EXPECT_EQ(memsets[0].bytes, 32u);
            EXPECT_EQ(memsets[0].value, 0);
            EXPECT_EQ(memsets[0].stream, kStream);
        }
        simcuda::Launch const l = only_launch();
        expect_launch(l, "sm75_int8_EpilogueOpNoBias_32x128x64_stages2", dim3(1, 8, c.split), 24832);
        EXPECT_EQ(read_at<int32_t>(l, tail_offsets(inst).k_slice), c.k / c.split);
        EXPECT_EQ(read_at<uintptr_t>(l, tail_offsets(inst).semaphores), uintptr_t(g.workspace));
    }
}

// Several waves: m 96, n 3200, k 4096 on Turing devices make 75, 50 and 25
// output tiles of 32, 64 and 128 rows, at 2, 1 and 1 blocks per multiprocessor,
// with workspace for any split. On 40 multiprocessors (a T4) the 64-row tile
// at factor 4 fills 5 waves of 40 exactly. On 20 the 64-row tile at factor 2
// fills 5 waves of 20, and the 128-row one ties it at factor 4 as the taller
// tile. On 24 no split fills its waves: the 32-row tile unsplit, 75 blocks in 2
// waves of 48 (score 0.4375). The count is the one of the device current when
// the runner is made, also for a call on another device.
TEST_F(GemmRunner, MultiprocessorCountOfTheDeviceCurrentAtConstruction)
{
    auto turing = [](int multiprocessors) {
        simcuda::SimulatedDevice device = simcuda::architecture(75);
        device.multiprocessor_count = multiprocessors;
        return device;
    };
    Gemm g;
    g.m = 96;
    g.n = 3200;
    g.workspace = fake_address<char>(0x60000000);
    g.workspace_size = 10000;
    auto const on_device = [&](int device) {
        return [&g, device] {
            ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
            g.fp16_int();
        };
    };
    struct Case
    {
        char const* name;
        std::vector<int> multiprocessors; // of devices 0, 1
        std::function<void()> call;
        int tile_m;
        dim3 grid;
        int launch_device;
    };
    Case const cases[] = {
        {"one T4", {40}, on_device(0), 64, dim3(2, 25, 4), 0},
        {"device 0 current", {20, 24}, on_device(0), 128, dim3(1, 25, 4), 0},
        {"device 1 current", {20, 24}, on_device(1), 32, dim3(3, 25, 1), 1},
        {"made on device 1, called on device 0", {20, 24},
            [&g] {
                ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
                Runner8 runner;
                ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
                runner.gemm(g.A, static_cast<unsigned char const*>(g.B), g.scales, g.C, g.m, g.n, g.k, g.workspace,
                    g.workspace_size, kStream);
            },
            32, dim3(3, 25, 1), 0},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        std::vector<simcuda::SimulatedDevice> devices;
        for (int count : c.multiprocessors)
        {
            devices.push_back(turing(count));
        }
        simcuda::set_devices(devices);
        marrow_test::check_images_where_built(75);
        EXPECT_EQ(failure_of(c.call), "");
        EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 3);
        auto const memsets = simcuda::memsets();
        size_t const semaphores = 4 * size_t(c.grid.x) * c.grid.y;
        ASSERT_EQ(memsets.size(), c.grid.z > 1 ? 1u : 0u);
        if (c.grid.z > 1)
        {
            EXPECT_EQ(memsets[0].bytes, semaphores);
        }
        simcuda::Launch const l = only_launch();
        Instance const& inst = find_turing_instance(8, Epilogue::NoBias, c.tile_m);
        expect_launch(l, inst.label(), c.grid, size_t(inst.shared_bytes()));
        EXPECT_EQ(l.device, c.launch_device);
    }
}

// No Volta image: the first query fails, and the runner is destroyed on the way out.
TEST_F(GemmRunner, Volta70FailsAtTheFirstQuery)
{
    simcuda::set_device_count(1, 70);
    Gemm const g;
    Printed const debug = run_logged("DEBUG", [&] { g.fp16_int(); });
    expect_cuda_report(debug.failure, kOccupancyLine45);
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 1);
    EXPECT_TRUE(simcuda::func_attribute_calls().empty());
    expect_nothing_queued();
    std::string const destructor = debug_line(marrowcore::mixed_gemm_detail::runner_signature<half_t, unsigned char>(
        RunnerMember::Destructor));
    ASSERT_GE(debug.out.size(), destructor.size());
    EXPECT_EQ(debug.out.substr(debug.out.size() - destructor.size()), destructor);
}

TEST_F(GemmRunner, Hopper90IsRefusedBeforeAnyQuery)
{
    simcuda::set_device_count(1, 90);
    Gemm const g;
    EXPECT_EQ(failure_of([&] { g.fp16_int(); }), kArchRefused);
    for (Width const& w : kWidths)
    {
        EXPECT_EQ(failure_of([&] { (g.*w.bias_act)("relu"); }), kArchRefused) << w.bits;
    }
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 0);
    expect_nothing_queued();
}

// The first and last compute capability of each range, and the ones beside it.
TEST_F(GemmRunner, RangeEdges)
{
    struct Case
    {
        int major, minor;
        int queries;
        std::string kernel; // empty: the call fails
    };
    Case const cases[] = {
        {6, 9, 0, ""},
        {7, 4, 1, ""},
        {7, 9, 3, "sm75_int8_EpilogueOpNoBias_32x128x64_stages2"},
        {8, 9, 9, "int8_EpilogueOpNoBias_32x128x64_stages4"},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        simcuda::reset();
        use_device(c.major, c.minor);
        if (!c.kernel.empty())
        {
            marrow_test::check_images_where_built(c.major * 10 + c.minor);
        }
        Gemm const g;
        std::string const failure = failure_of([&] { g.fp16_int(); });
        EXPECT_EQ(simcuda::call_count(kOccupancyQuery), c.queries);
        if (c.kernel.empty())
        {
            if (c.major == 6)
            {
                EXPECT_EQ(failure, kArchRefused);
            }
            else
            {
                expect_cuda_report(failure, kOccupancyLine45);
            }
            expect_nothing_queued();
            continue;
        }
        EXPECT_EQ(failure, "");
        EXPECT_EQ(describe_kernel(only_launch().name), c.kernel);
    }
}

// ---- the epilogue of each activation ----

// Read from the launched kernel, for both widths: a name selects its
// activation also with a null bias (the kernel then reads no source); without
// a name the bias alone, with the caller's stride, or no epilogue at all.
TEST_F(GemmRunner, ActivationSelectsTheEpilogueKernel)
{
    struct Case
    {
        std::optional<std::string> activation;
        bool with_bias;
        int bias_stride;
        Epilogue epilogue;
    };
    Case const cases[] = {
        {"gelu", true, 0, Epilogue::BiasGelu},
        {"gelu", false, 0, Epilogue::BiasGelu},
        {"relu", true, 4096, Epilogue::BiasReLU},
        {"relu", false, 0, Epilogue::BiasReLU},
        {"silu", true, 0, Epilogue::BiasSilu},
        {"silu", false, 0, Epilogue::BiasSilu},
        {"identity", true, 0, Epilogue::Bias},
        {"identity", false, 0, Epilogue::Bias},
        {std::nullopt, true, 4096, Epilogue::Bias},
        {std::nullopt, false, 777, Epilogue::NoBias},
    };
    for (Width const& w : kWidths)
    {
        for (Case const& c : cases)
        {
            SCOPED_TRACE(std::to_string(w.bits) + " " + c.activation.value_or("(none)") + (c.with_bias ? " bias" : ""));
            simcuda::reset();
            simcuda::set_device_count(1, 86);
            Gemm g;
            g.bias = c.with_bias ? g.bias : nullptr;
            g.bias_stride = c.bias_stride;
            ASSERT_NO_THROW((g.*w.bias_act)(c.activation));
            EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 9);
            simcuda::Launch const l = only_launch();
            EXPECT_EQ(describe_kernel(l.name), std::string(w.bits == 8 ? "int8_" : "int4_")
                    + epilogue_tag_name(c.epilogue) + "_32x128x64_stages4");
            EXPECT_EQ(read_at<uintptr_t>(l, kBiasPointer), uintptr_t(g.bias));
            EXPECT_EQ(read_at<int64_t>(l, kBiasStride), c.epilogue == Epilogue::NoBias ? 0 : c.bias_stride);
        }
    }
}

// ---- refusals ----

TEST_F(GemmRunner, RejectedActivationsQueryNothing)
{
    simcuda::set_device_count(1, 86);
    Gemm const g;
    struct Kind
    {
        int value;
        char const* detail;
        int line;
    };
    Kind const kinds[] = {
        {3, "Fused gated activations not supported", 530},
        {4, "Fused gated activations not supported", 530},
        {5, "Fused gated activations not supported", 530},
        {7, "Activation type for fpA_intB must be valid.", 526},
        {8, "Invalid activation type.", 533},
        {-1, "Invalid activation type.", 533},
    };
    for (Kind const& kind : kinds)
    {
        SCOPED_TRACE(kind.value);
        Runner4 runner;
        expect_assertion(failure_of([&] {
            runner.gemm_bias_act(g.A, static_cast<uint4b const*>(g.B), g.scales, g.bias, g.C, g.m, g.n, g.k, 0,
                static_cast<ActivationType>(kind.value), nullptr, 0, kStream);
        }),
            kind.detail, kind.line);
    }

    std::string const destructor = debug_line(
        marrowcore::mixed_gemm_detail::runner_signature<half_t, unsigned char>(RunnerMember::Destructor));
    for (Width const& w : kWidths)
    {
        for (char const* name : {"Relu", "GELU", ""})
        {
            SCOPED_TRACE(std::to_string(w.bits) + " '" + name + "'");
            Printed const debug = run_logged("DEBUG", [&] { (g.*w.bias_act)(std::string(name)); });
            expect_assertion(debug.failure, "Activation type for fpA_intB must be valid.", 526);
            std::string const last = w.bits == 8
                ? destructor
                : debug_line(
                    marrowcore::mixed_gemm_detail::runner_signature<half_t, uint4b>(RunnerMember::Destructor));
            ASSERT_GE(debug.out.size(), last.size());
            EXPECT_EQ(debug.out.substr(debug.out.size() - last.size()), last);
        }
    }
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 0);
    expect_nothing_queued();
}

// k off the 64-row tile, or no candidate resident: every candidate is
// queried, then the heuristic finds nothing and nothing is launched.
TEST_F(GemmRunner, NoConfigurationAfterTheQueries)
{
    struct Case
    {
        char const* name;
        int sm_version;
        int k;
        size_t shared_memory; // per multiprocessor and block; 0: the default
        int queries;
    };
    Case const cases[] = {
        {"k 4000 on 8.6", 86, 4000, 0, 9},
        {"k 4000 on 7.5", 75, 4000, 0, 3},
        {"no candidate resident on 8.6", 86, 4096, 16 * 1024, 9},
        {"no candidate resident on 7.5", 75, 4096, 16 * 1024, 3},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        simcuda::SimulatedDevice device = simcuda::architecture(c.sm_version);
        if (c.shared_memory != 0)
        {
            device.shared_memory_per_multiprocessor = c.shared_memory;
            device.shared_memory_per_block_optin = c.shared_memory;
            device.shared_memory_per_block = c.shared_memory;
        }
        simcuda::set_devices({device});
        marrow_test::check_images_where_built(c.sm_version);
        Gemm g;
        g.k = c.k;
        g.workspace = fake_address<char>(0x60000000);
        g.workspace_size = 1 << 20;
        EXPECT_EQ(failure_of([&] { g.bias_act<unsigned char>("silu"); }), kNoConfig);
        // A storage above 48 KiB whose limit cannot be raised counts as 0 without a query.
        int refused_raises = 0;
        for (simcuda::FuncAttributeCall const& a : simcuda::func_attribute_calls())
        {
            refused_raises += a.status == cudaErrorInvalidValue;
        }
        EXPECT_EQ(simcuda::call_count(kOccupancyQuery) + refused_raises, c.queries);
        expect_nothing_queued();
    }
}

// A failing device query in the constructor: its report, the runner is not
// made (no destructor line) and nothing is queried.
TEST_F(GemmRunner, ConstructorFailures)
{
    struct Case
    {
        char const* function;
        int nth;
        char const* tail;
    };
    Case const cases[] = {
        {"cudaGetDevice", 1, "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h:394 \n"},
        {"cudaGetDevice", 2, "utils/cuda_utils.h:66 \n"},
        {"cudaDeviceGetAttribute", 1, "utils/cuda_utils.h:69 \n"},
        {"cudaDeviceGetAttribute", 2, "utils/cuda_utils.h:70 \n"},
        {"cudaDeviceGetAttribute", 3, "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h:396 \n"},
    };
    std::string const constructor
        = debug_line(marrowcore::mixed_gemm_detail::runner_signature<half_t, unsigned char>(RunnerMember::Constructor));
    for (Case const& c : cases)
    {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.nth));
        simcuda::reset();
        simcuda::set_device_count(1, 86);
        Gemm const g;
        Printed const debug = run_logged("DEBUG", [&] {
            marrowcore::Logger::getLogger(); // built first: its own device query is not counted
            simcuda::fail(c.function, cudaErrorInvalidDevice, c.nth);
            g.fp16_int();
        });
        expect_cuda_report(debug.failure, c.tail);
        EXPECT_EQ(debug.out, constructor);
        EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 0);
        expect_nothing_queued();
    }
}

// ---- the architecture dispatch ----

// The path follows sm_version as recorded, whatever the device (here 8.0,
// whose images hold every kernel): Volta, Turing and Ampere-class ranges, the
// refusal of every other value before the configuration is looked at, then
// the tile and stage dispatch's own refusals.
TEST_F(GemmRunner, DispatchToArchFollowsTheRecordedArchitecture)
{
    auto config = [](int tile, int split, int stages) {
        return marrowcore::CutlassGemmConfig{static_cast<CutlassTileConfig>(tile),
            split > 1 ? SplitKMode::Serial : SplitKMode::Disabled, split, stages};
    };
    std::string const stages = "[MC Error][dispatch_gemm_config] dispatch_gemm_config does not support stages ";
    struct Case
    {
        int sm_version;
        marrowcore::CutlassGemmConfig config;
        std::string kernel; // the kernel launched (occupancy asked first), or
        std::string failure; // the text thrown
    };
    Case const cases[] = {
        {70, config(3, 1, 2), "sm70_int8_EpilogueOpBias_32x128x64_stages2", ""},
        {74, config(7, 1, 2), "sm70_int8_EpilogueOpBias_128x128x64_stages2", ""},
        {75, config(3, 1, 2), "sm75_int8_EpilogueOpBias_32x128x64_stages2", ""},
        {79, config(5, 2, 2), "sm75_int8_EpilogueOpBias_64x128x64_stages2", ""},
        {80, config(7, 1, 4), "int8_EpilogueOpBias_128x128x64_stages4", ""},
        {86, config(5, 1, 3), "int8_EpilogueOpBias_64x128x64_stages3", ""},
        {89, config(3, 1, 2), "int8_EpilogueOpBias_32x128x64_stages2", ""},
        {75, config(7, 1, 4), "",
            "[MC Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch 75 with stages set "
            "to 4"},
        {89, config(3, 1, 5), "", stages + "5"},
        {89, config(4, 1, 2), "",
            "[MC Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM."},
        {69, config(3, 1, 2), "", kArchRefused},
        {90, marrowcore::CutlassGemmConfig{CutlassTileConfig::Undefined, SplitKMode::Disabled, -1, -1}, "",
            kArchRefused},
        {100, config(3, 1, 2), "", kArchRefused},
        {0, config(3, 1, 2), "", kArchRefused},
        {-1, config(3, 1, 2), "", kArchRefused},
    };
    Gemm const g;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.sm_version);
        simcuda::reset();
        Runner8 runner;
        runner.sm_version = c.sm_version;
        auto const request = [&](int* occupancy_out) {
            runner.dispatch_to_arch<marrowcore::EpilogueOpBias>(g.A, static_cast<unsigned char const*>(g.B),
                g.scales, g.bias, g.C, g.m, g.n, g.k, 0, c.config, fake_address<char>(0x60000000), 1 << 20, kStream,
                occupancy_out);
        };
        int occupancy = -7;
        EXPECT_EQ(failure_of([&] { request(&occupancy); }), c.failure);
        EXPECT_TRUE(simcuda::launches().empty());
        if (!c.failure.empty())
        {
            EXPECT_EQ(occupancy, -7);
            EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 0);
            EXPECT_EQ(failure_of([&] { request(nullptr); }), c.failure);
            expect_nothing_queued();
            continue;
        }
        EXPECT_GT(occupancy, 0);
        ASSERT_NO_THROW(request(nullptr));
        simcuda::Launch const l = only_launch();
        EXPECT_EQ(describe_kernel(l.name), c.kernel);
        EXPECT_EQ(l.grid.z, unsigned(c.config.split_k_factor));
    }

    // A refused architecture logs its own line only.
    Runner8 runner;
    runner.sm_version = 90;
    Printed const debug = run_logged("DEBUG", [&] {
        runner.dispatch_to_arch<marrowcore::EpilogueOpNoBias>(g.A, static_cast<unsigned char const*>(g.B), g.scales,
            nullptr, g.C, g.m, g.n, g.k, 0, config(3, 1, 2), nullptr, 0, kStream, nullptr);
    });
    EXPECT_EQ(debug.failure, kArchRefused);
    EXPECT_EQ(debug.out,
        debug_line(marrowcore::mixed_gemm_detail::runner_tag_signature<half_t, unsigned char,
            marrowcore::EpilogueOpNoBias>(RunnerMember::DispatchToArch)));
}

} // namespace
