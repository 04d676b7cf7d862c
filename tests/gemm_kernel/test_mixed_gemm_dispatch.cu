// The tile and stage dispatch of the Volta, Turing and Ampere-class tags on the
// simulated device (a device the build has no code for, 7.0 always, without
// its image check, as if code for it existed): which launcher instance a
// configuration reaches, with every argument passed on; the refusal texts and
// their precedence, with nothing written through occupancy_out; the exact
// DEBUG lines of the chain.

#include "dispatch_trace_lines.h"
#include "launcher_testing.h"
#include "support/library_images.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_dispatch.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace mixed_gemm_test;
using marrowcore::CutlassTileConfig;
using marrowcore::SplitKMode;

// One dispatch instance behind a common function type, for the tables below.
using DispatchFn = void (*)(const half_t*, const void*, const half_t*, const half_t*, half_t*, int, int, int, int,
    char*, size_t, CutlassGemmConfig, cudaStream_t, int*);

template <typename W, typename Arch, typename Tag>
void dispatch(const half_t* A, const void* B, const half_t* scales, const half_t* bias, half_t* C, int m, int n, int k,
    int bias_stride, char* workspace, size_t workspace_size, CutlassGemmConfig config, cudaStream_t stream,
    int* occupancy_out)
{
    marrowcore::dispatch_gemm_to_cutlass<half_t, W, Arch, Tag>(A, static_cast<const W*>(B), scales, bias, C, m, n, k,
        bias_stride, workspace, workspace_size, config, stream, occupancy_out);
}

CutlassGemmConfig config(int tile, int stages, int split = 1)
{
    return CutlassGemmConfig{static_cast<CutlassTileConfig>(tile),
        split > 1 ? SplitKMode::Serial : SplitKMode::Disabled, split, stages};
}

// Runs the dispatch with the operands of `call` (its instance only gives the
// launcher expected at the end of the chain).
void run_dispatch(DispatchFn fn, Call const& call, CutlassGemmConfig c)
{
    fn(call.A, call.B, call.scales, call.bias, call.C, call.m, call.n, call.k, call.bias_stride, call.workspace,
        call.workspace_bytes, c, kStream, call.occupancy);
}

class MixedGemmDispatch : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;
};

// One device of the architecture; one the build has no code for (7.0 always)
// runs the kernels of any image.
void arch_device(int arch)
{
    simcuda::set_device_count(1, arch);
    marrow_test::check_images_where_built(arch);
}

int tile_value(int tile_m)
{
    return tile_m == 32 ? 3 : tile_m == 64 ? 5 : 7;
}

// Every dispatched configuration of every tag reaches exactly the launcher of
// its tile and depth, with the arguments unchanged, with and without split-K:
// the launch and the occupancy answer are those of a direct call of that
// launcher.
TEST_F(MixedGemmDispatch, ConfigurationsReachTheirLauncher)
{
    struct Tag
    {
        int arch;
        DispatchFn fn;
        int bits;
        Epilogue epilogue;
    };
    Tag const tags[] = {
        {70, &dispatch<unsigned char, cutlass::arch::Sm70, marrowcore::EpilogueOpNoBias>, 8, Epilogue::NoBias},
        {70, &dispatch<uint4b, cutlass::arch::Sm70, marrowcore::EpilogueOpBiasSilu>, 4, Epilogue::BiasSilu},
        {75, &dispatch<unsigned char, cutlass::arch::Sm75, marrowcore::EpilogueOpNoBias>, 8, Epilogue::NoBias},
        {75, &dispatch<uint4b, cutlass::arch::Sm75, marrowcore::EpilogueOpBiasMcGelu>, 4, Epilogue::BiasGelu},
        {80, &dispatch<unsigned char, cutlass::arch::Sm80, marrowcore::EpilogueOpBiasReLU>, 8, Epilogue::BiasReLU},
        {80, &dispatch<uint4b, cutlass::arch::Sm80, marrowcore::EpilogueOpBias>, 4, Epilogue::Bias},
    };
    auto const check = [](Tag const& tag, int tile_m, int stages, int split) {
        Instance const& inst = tag.arch == 80 ? find_instance(tag.bits, tag.epilogue, tile_m, stages)
                                              : find_two_stage_instance(tag.arch, tag.bits, tag.epilogue, tile_m);
        SCOPED_TRACE(inst.label() + ", split " + std::to_string(split));
        simcuda::reset();
        arch_device(tag.arch);
        Call call(inst);
        call.m = 300;
        call.n = 640;
        call.k = 64 * 12;
        call.bias_stride = 640;
        call.workspace_bytes = 1 << 20;
        CutlassGemmConfig const c = config(tile_value(tile_m), stages, split);
        ASSERT_NO_THROW(run_dispatch(tag.fn, call, c));
        call.split = split;
        ASSERT_NO_THROW(call());
        auto const launches = simcuda::launches();
        ASSERT_EQ(launches.size(), 2u);
        EXPECT_EQ(describe_kernel(launches[0].name), inst.label());
        EXPECT_EQ(launches[0].function, launches[1].function);
        EXPECT_EQ(launches[0].grid.z, unsigned(split)) << "the split-K factor travels with the configuration";
        EXPECT_EQ(launches[0].grid.x, launches[1].grid.x);
        EXPECT_EQ(launches[0].shared_memory, size_t(inst.shared_bytes()));
        EXPECT_EQ(launches[0].stream, kStream);
        EXPECT_EQ(parameter_bytes(launches[0], inst), parameter_bytes(launches[1], inst));
        auto const memsets = simcuda::memsets();
        ASSERT_EQ(memsets.size(), split > 1 ? 2u : 0u);
        if (split > 1)
        {
            EXPECT_EQ(memsets[0].pointer, call.workspace);
        }

        int through_dispatch = -1;
        int direct = -1;
        call.occupancy = &through_dispatch;
        ASSERT_NO_THROW(run_dispatch(tag.fn, call, c));
        call.occupancy = &direct;
        ASSERT_NO_THROW(call());
        EXPECT_EQ(through_dispatch, direct);
        EXPECT_GT(direct, 0);
    };
    for (Tag const& tag : tags)
    {
        for (int tile_m : {32, 64, 128})
        {
            for (int stages : tag.arch == 80 ? std::vector<int>{2, 3, 4} : std::vector<int>{2})
            {
                check(tag, tile_m, stages, 1);
                check(tag, tile_m, stages, 3);
            }
        }
    }
}

// Refusals by architecture: the tile is judged first, then the stage count;
// nothing is launched and occupancy_out keeps its value.
TEST_F(MixedGemmDispatch, RefusalsAndTheirPrecedence)
{
    std::string const tile_prefix = "[MC Error][fpA_intB][dispatch_gemm_to_cutlass] ";
    std::string const undefined = tile_prefix + "gemm config undefined.";
    std::string const not_chosen = tile_prefix + "gemm config should have already been set by heuristic.";
    std::string const invalid = tile_prefix + "Config is invalid for mixed type GEMM.";
    std::string const stages = "[MC Error][dispatch_gemm_config] dispatch_gemm_config does not support stages ";
    auto const not_instantiated = [](int arch) {
        return "[MC Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch "
            + std::to_string(arch) + " with stages set to ";
    };
    DispatchFn const sm70 = &dispatch<unsigned char, cutlass::arch::Sm70, marrowcore::EpilogueOpBiasReLU>;
    DispatchFn const sm70_int4 = &dispatch<uint4b, cutlass::arch::Sm70, marrowcore::EpilogueOpNoBias>;
    DispatchFn const sm75 = &dispatch<unsigned char, cutlass::arch::Sm75, marrowcore::EpilogueOpBias>;
    DispatchFn const sm75_int4 = &dispatch<uint4b, cutlass::arch::Sm75, marrowcore::EpilogueOpNoBias>;
    DispatchFn const sm80 = &dispatch<uint4b, cutlass::arch::Sm80, marrowcore::EpilogueOpBiasSilu>;
    struct Case
    {
        char const* name;
        DispatchFn fn;
        CutlassGemmConfig c;
        std::string text;
    };
    Case const cases[] = {
        {"tile 0", sm75, config(0, 2), undefined},
        {"Sm70 tile 0, invalid stages", sm70, config(0, 5), undefined},
        {"Sm70 not chosen yet", sm70_int4, CutlassGemmConfig{}, not_chosen},
        {"Sm70 tile 4", sm70, config(4, 2), invalid},
        {"Sm70 tile -1", sm70_int4, config(-1, 3), invalid},
        {"Sm70 tile 5, 3 stages", sm70, config(5, 3), not_instantiated(70) + "3"},
        {"Sm70 tile 7, 4 stages", sm70_int4, config(7, 4), not_instantiated(70) + "4"},
        {"Sm70 tile 3, 5 stages", sm70, config(3, 5), stages + "5"},
        {"Sm70 tile 7, 0 stages", sm70_int4, config(7, 0), stages + "0"},
        {"Sm70 tile 5, -1 stages", sm70, config(5, -1), stages + "-1"},
        {"tile 0, invalid stages", sm80, config(0, 9), undefined},
        {"not chosen yet", sm75_int4, CutlassGemmConfig{}, not_chosen},
        {"not chosen yet", sm80, CutlassGemmConfig{}, not_chosen},
        {"tile 2", sm75, config(2, 2), invalid},
        {"tile 4", sm80, config(4, 3), invalid},
        {"tile 6", sm75_int4, config(6, 2), invalid},
        {"tile 8", sm80, config(8, 2), invalid},
        {"tile 1000", sm75, config(1000, 2), invalid},
        {"tile -1, invalid stages", sm75, config(-1, -1), invalid},
        {"Sm75 tile 5, 3 stages", sm75, config(5, 3), not_instantiated(75) + "3"},
        {"Sm75 tile 7, 4 stages", sm75_int4, config(7, 4), not_instantiated(75) + "4"},
        {"Sm75 tile 3, 5 stages", sm75, config(3, 5), stages + "5"},
        {"Sm80 tile 7, 5 stages", sm80, config(7, 5), stages + "5"},
        {"Sm75 tile 3, -1 stages", sm75_int4, config(3, -1), stages + "-1"},
        {"Sm80 tile 3, -1 stages", sm80, config(3, -1), stages + "-1"},
        {"Sm80 tile 5, 0 stages", sm80, config(5, 0), stages + "0"},
        {"Sm75 tile 7, 1 stage", sm75, config(7, 1), stages + "1"},
        {"Sm80 tile 3, 1 stage", sm80, config(3, 1), stages + "1"},
    };
    Call call(find_turing_instance(8, Epilogue::Bias, 32));
    call.workspace_bytes = 1 << 20;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (bool occupancy_mode : {false, true})
        {
            simcuda::reset();
            int occupancy = -7;
            call.occupancy = occupancy_mode ? &occupancy : nullptr;
            EXPECT_EQ(failure_of([&] { run_dispatch(c.fn, call, c.c); }), c.text);
            EXPECT_EQ(occupancy, -7);
            EXPECT_TRUE(simcuda::launches().empty());
            EXPECT_TRUE(simcuda::memsets().empty());
            EXPECT_EQ(simcuda::call_count("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags"), 0);
        }
    }
}

// The launcher's own refusals pass through the chain unchanged, the failure of
// a 7.0 device without code for it included.
TEST_F(MixedGemmDispatch, LauncherFailuresPassThrough)
{
    simcuda::set_device_count(1, 75);
    Call call(find_turing_instance(4, Epilogue::BiasReLU, 64));
    call.k = 4128;
    EXPECT_EQ(failure_of([&] {
        run_dispatch(&dispatch<uint4b, cutlass::arch::Sm75, marrowcore::EpilogueOpBiasReLU>, call, config(5, 2));
    }),
        "Temp assertion: k must be multiple of threadblockK");

    simcuda::reset();
    simcuda::set_device_count(1, 70);
    int occupancy = -7;
    call.k = 4096;
    call.occupancy = &occupancy;
    expect_cuda_report(failure_of([&] {
        run_dispatch(&dispatch<unsigned char, cutlass::arch::Sm70, marrowcore::EpilogueOpBias>, call, config(3, 2));
    }),
        "cutlass_extensions/compute_occupancy.h:45 \n");
    EXPECT_EQ(occupancy, -7);
    EXPECT_TRUE(simcuda::launches().empty());
}

// ---- DEBUG lines ----

TEST_F(MixedGemmDispatch, DebugLinesOfTheChain)
{
    std::string const u8 = "unsigned char";
    std::string const u4 = "cutlass::integer_subbyte<4, false>";
    std::string const sm70 = "cutlass::arch::Sm70";
    std::string const sm75 = "cutlass::arch::Sm75";
    std::string const sm80 = "cutlass::arch::Sm80";
    std::string const stage_refusal = "[MC Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates "
                                      "for arch 75 with stages set to 3";
    struct Case
    {
        char const* name;
        int arch;
        DispatchFn fn;
        CutlassGemmConfig c;
        bool occupancy;
        std::string lines;
        std::string failure;
    };
    Case const cases[] = {
        {"Sm70 launch", 70, &dispatch<unsigned char, cutlass::arch::Sm70, marrowcore::EpilogueOpNoBias>, config(7, 2),
            false,
            form1(u8, sm70, "EpilogueOpNoBias") + form2(u8, sm70, "EpilogueOpNoBias", 128)
                + form3(u8, sm70, "EpilogueOpNoBias", 128) + launcher_line(u8, sm70, "EpilogueOpNoBias", 128, 2),
            ""},
        {"Sm70 occupancy", 70, &dispatch<uint4b, cutlass::arch::Sm70, marrowcore::EpilogueOpBiasMcGelu>, config(5, 2),
            true,
            form1(u4, sm70, "EpilogueOpBiasMcGelu") + form2(u4, sm70, "EpilogueOpBiasMcGelu", 64)
                + form3(u4, sm70, "EpilogueOpBiasMcGelu", 64) + launcher_line(u4, sm70, "EpilogueOpBiasMcGelu", 64, 2),
            ""},
        {"Sm70 four stages refused", 70, &dispatch<uint4b, cutlass::arch::Sm70, marrowcore::EpilogueOpBiasReLU>,
            config(7, 4), false,
            form1(u4, sm70, "EpilogueOpBiasReLU") + form2(u4, sm70, "EpilogueOpBiasReLU", 128)
                + form4(u4, sm70, "EpilogueOpBiasReLU", 128, 4),
            "[MC Error][dispatch_stages::dispatch] Cutlass fpA_intB gemm. Not instantiates for arch 70 with stages "
            "set to 4"},
        {"Sm75 launch", 75, &dispatch<unsigned char, cutlass::arch::Sm75, marrowcore::EpilogueOpNoBias>, config(7, 2),
            false,
            form1(u8, sm75, "EpilogueOpNoBias") + form2(u8, sm75, "EpilogueOpNoBias", 128)
                + form3(u8, sm75, "EpilogueOpNoBias", 128) + launcher_line(u8, sm75, "EpilogueOpNoBias", 128, 2),
            ""},
        {"Sm75 occupancy", 75, &dispatch<uint4b, cutlass::arch::Sm75, marrowcore::EpilogueOpBiasSilu>, config(3, 2), true,
            form1(u4, sm75, "EpilogueOpBiasSilu") + form2(u4, sm75, "EpilogueOpBiasSilu", 32)
                + form3(u4, sm75, "EpilogueOpBiasSilu", 32) + launcher_line(u4, sm75, "EpilogueOpBiasSilu", 32, 2),
            ""},
        {"Sm80 two stages", 80, &dispatch<uint4b, cutlass::arch::Sm80, marrowcore::EpilogueOpBiasReLU>, config(5, 2),
            false,
            form1(u4, sm80, "EpilogueOpBiasReLU") + form2(u4, sm80, "EpilogueOpBiasReLU", 64)
                + form3(u4, sm80, "EpilogueOpBiasReLU", 64) + launcher_line(u4, sm80, "EpilogueOpBiasReLU", 64, 2),
            ""},
        {"Sm80 four stages", 80, &dispatch<unsigned char, cutlass::arch::Sm80, marrowcore::EpilogueOpNoBias>, config(7, 4),
            false,
            form1(u8, sm80, "EpilogueOpNoBias") + form2(u8, sm80, "EpilogueOpNoBias", 128)
                + form5(u8, "EpilogueOpNoBias", 128, 4) + launcher_line(u8, sm80, "EpilogueOpNoBias", 128, 4),
            ""},
        {"Sm80 three stages", 80, &dispatch<unsigned char, cutlass::arch::Sm80, marrowcore::EpilogueOpBiasMcGelu>,
            config(3, 3), true,
            form1(u8, sm80, "EpilogueOpBiasMcGelu") + form2(u8, sm80, "EpilogueOpBiasMcGelu", 32)
                + form5(u8, "EpilogueOpBiasMcGelu", 32, 3) + launcher_line(u8, sm80, "EpilogueOpBiasMcGelu", 32, 3),
            ""},
        {"Sm75 three stages refused", 75, &dispatch<unsigned char, cutlass::arch::Sm75, marrowcore::EpilogueOpBias>,
            config(5, 3), false,
            form1(u8, sm75, "EpilogueOpBias") + form2(u8, sm75, "EpilogueOpBias", 64)
                + form4(u8, sm75, "EpilogueOpBias", 64, 3),
            stage_refusal},
        {"unsupported stage count", 80, &dispatch<uint4b, cutlass::arch::Sm80, marrowcore::EpilogueOpBias>, config(3, 5),
            false, form1(u4, sm80, "EpilogueOpBias") + form2(u4, sm80, "EpilogueOpBias", 32),
            "[MC Error][dispatch_gemm_config] dispatch_gemm_config does not support stages 5"},
        {"tile refused", 75, &dispatch<uint4b, cutlass::arch::Sm75, marrowcore::EpilogueOpBiasMcGelu>, config(6, 2), false,
            form1(u4, sm75, "EpilogueOpBiasMcGelu"),
            "[MC Error][fpA_intB][dispatch_gemm_to_cutlass] Config is invalid for mixed type GEMM."},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        arch_device(c.arch);
        Call call(find_turing_instance(8, Epilogue::NoBias, 32));
        int occupancy = -7;
        call.occupancy = c.occupancy ? &occupancy : nullptr;
        auto const run = [&] { run_dispatch(c.fn, call, c.c); };
        Printed const debug = run_logged("DEBUG", run);
        EXPECT_EQ(debug.failure, c.failure);
        EXPECT_EQ(debug.out, c.lines);
        EXPECT_EQ(debug.err, "");

        Printed const info = run_logged("INFO", run);
        EXPECT_EQ(info.failure, c.failure);
        EXPECT_EQ(info.out + info.err, "");
    }
}

} // namespace
