// The residual-fused GEMM entry on simulated devices: the occupancy queries of
// a call, the one leaf it launches for each architecture and set of operation
// names (by its demangled kernel name, and the same kernel, grid, shared
// memory, attribute call and parameter block as that leaf called directly),
// the refusals in their order with their texts, the split-K factor never used,
// and the DEBUG lines of a whole call.

#include "residual_gemm_leaves.h"
#include "residual_kernel_names.h"

#include "gemm_kernel/dispatch_trace_lines.h"
#include "gemm_kernel/launcher_testing.h"
#include "support/library_images.h"

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace.h"
#include "utils/logger.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using residual_gemm_test::Activation;
using residual_gemm_test::Binary;
using residual_gemm_test::find_leaf;
using residual_gemm_test::half_t;
using residual_gemm_test::Leaf;
using residual_gemm_test::Unary;
using residual_gemm_test::uint4b;
using namespace mixed_gemm_test;
using marrowcore::mixed_gemm_detail::RunnerMember;

constexpr char kOccupancyQuery[] = "cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags";
std::string const kNoConfig = "[MC Error] Heurisitc failed to find a valid config.";
std::string const kArchRefused
    = "[MC Error][CutlassFpAIntBGemmRunner][GEMM Dispatch] Arch unsupported for CUTLASS mixed type GEMM";
std::string const kBinary = "[MC Error][Unsupported binary op for residual block] ";
std::string const kUnary = "[MC Error][Unsupported unary op after residual block] ";
// CUDA status reports, by the end of their text (the source and line).
std::string const kQueryReport = "cuda:cutlass_extensions/compute_occupancy.h:45 \n";
std::string const kDeviceReport = "cuda:cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h:394 \n";

std::string debug_line(std::string const& text)
{
    return "[MC][DEBUG] " + text + "\n";
}

// A simulated device of compute capability sm with the properties of the
// nearest architecture the simulated runtime knows.
simcuda::SimulatedDevice device_of(int sm)
{
    int const nearest = sm < 75 ? 70 : sm < 80 ? 75 : sm < 86 ? 80 : sm < 89 ? 86 : sm < 90 ? 89 : 90;
    simcuda::SimulatedDevice device = simcuda::architecture(nearest);
    device.major = sm / 10;
    device.minor = sm % 10;
    return device;
}

// One entry call (m 100, n 4096, k 4096, no workspace unless a case says
// otherwise).
struct EntryCall : residual_gemm_test::ResidualOperands
{
    int bits = 8;
    std::string activation = "silu";
    std::string binary_op = "plus";
    std::string unary_op = "identity";

    EntryCall()
    {
        m = 100;
        n = 4096;
        k = 4096;
        workspace_size = 0;
    }

    void operator()() const
    {
        if (bits == 8)
        {
            marrowcore::gemm_fp16_int_bias_act_residual<unsigned char>(A, static_cast<unsigned char const*>(B), scales,
                bias, residual, C, activation, binary_op, unary_op, m, n, k, workspace, workspace_size, kStream);
        }
        else
        {
            marrowcore::gemm_fp16_int_bias_act_residual<uint4b>(A, static_cast<uint4b const*>(B), scales, bias,
                residual, C, activation, binary_op, unary_op, m, n, k, workspace, workspace_size, kStream);
        }
    }

    void leaf(Leaf const& l) const
    {
        launch(l);
    }
};

// What the simulated device saw of the residual kernel of a call: its launch
// and the attribute calls on that kernel.
struct Seen
{
    simcuda::Launch launch;
    std::vector<simcuda::FuncAttributeCall> attributes;
};

Seen residual_launch()
{
    Seen seen;
    auto const launches = simcuda::launches();
    EXPECT_EQ(launches.size(), 1u);
    if (launches.empty())
    {
        return seen;
    }
    seen.launch = launches.back();
    for (simcuda::FuncAttributeCall const& a : simcuda::func_attribute_calls())
    {
        if (a.function == seen.launch.function)
        {
            seen.attributes.push_back(a);
        }
    }
    // The four bytes after the seven leading int32 fields are padding.
    for (size_t b = 28; b < 32 && b < seen.launch.parameter_block.size(); ++b)
    {
        seen.launch.parameter_block[b] = 0;
    }
    return seen;
}

// The call launched exactly what the leaf launches when called directly with
// the same operands on the same device: kernel, grid, 128 threads, shared
// memory, stream, attribute calls and parameter block; K is never split.
void expect_launch_of(Leaf const& leaf, EntryCall const& call, simcuda::SimulatedDevice const& device, Seen const& got)
{
    simcuda::reset();
    simcuda::set_devices({device});
    simcuda::set_image_check(false);
    call.leaf(leaf);
    Seen const want = residual_launch();
    simcuda::Launch const& g = got.launch;
    simcuda::Launch const& w = want.launch;
    EXPECT_EQ(g.status, cudaSuccess);
    EXPECT_EQ(g.function, w.function) << "launched " << g.name;
    EXPECT_EQ(g.grid.x, w.grid.x);
    EXPECT_EQ(g.grid.y, w.grid.y);
    EXPECT_EQ(g.grid.z, 1u);
    EXPECT_EQ(w.grid.z, 1u);
    EXPECT_EQ(g.block.x, 128u);
    EXPECT_EQ(g.shared_memory, size_t(leaf.shared_bytes()));
    EXPECT_EQ(g.stream, kStream);
    EXPECT_EQ(g.parameter_block, w.parameter_block);
    ASSERT_EQ(got.attributes.size(), want.attributes.size());
    for (size_t i = 0; i < got.attributes.size(); ++i)
    {
        EXPECT_EQ(got.attributes[i].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
        EXPECT_EQ(got.attributes[i].value, leaf.shared_bytes());
    }
}

// Expected leaf: architecture, operations, tile and depth, or a failure.
struct Expect
{
    int arch = 0; // 0: the call fails
    Activation activation = Activation::Identity;
    Binary binary = Binary::Plus;
    Unary unary = Unary::Identity;
    int tile_m = 0;
    int stages = 0;
    std::string failure; // exact text, or "cuda:" and the end of a CUDA status report
};

Expect leaf(int arch, Activation a, Binary b, Unary u, int tile_m, int stages)
{
    return Expect{arch, a, b, u, tile_m, stages, ""};
}

Expect fails(std::string text)
{
    Expect e;
    e.failure = std::move(text);
    return e;
}

std::vector<Leaf> const& leaves_of(int arch)
{
    return arch == 80 ? residual_gemm_test::all_leaves()
        : arch == 75  ? residual_gemm_test::turing_leaves()
                      : residual_gemm_test::volta_leaves();
}

struct Case
{
    char const* name;
    int sm;
    bool image_check;
    EntryCall call;
    int queries; // occupancy queries made
    Expect expect;
};

EntryCall names(int bits, char const* activation, char const* binary_op, char const* unary_op)
{
    EntryCall c;
    c.bits = bits;
    c.activation = activation;
    c.binary_op = binary_op;
    c.unary_op = unary_op;
    return c;
}

EntryCall with_k(EntryCall c, int k)
{
    c.k = k;
    return c;
}

EntryCall with_problem(EntryCall c, int m, int n, size_t workspace_size)
{
    c.m = m;
    c.n = n;
    c.workspace_size = workspace_size;
    return c;
}

class ResidualEntry : public ::testing::Test
{
protected:
    simcuda::ScopedReset reset_;
};

TEST_F(ResidualEntry, OneCallPerDeviceAndNames)
{
    using A = Activation;
    using Bi = Binary;
    using U = Unary;
    Case const cases[] = {
        // The heuristic's tile and depth on each Ampere-class device; every
        // name but "identity", "relu" and "gelu" selects SiLU.
        {"8.0 identity", 80, true, names(8, "identity", "plus", "identity"), 9,
            leaf(80, A::Identity, Bi::Plus, U::Identity, 32, 4)},
        {"8.6 relu", 86, true, names(4, "relu", "multiply", "relu"), 9,
            leaf(80, A::ReLu, Bi::Multiplies, U::ReLu, 32, 4)},
        {"8.9 gelu", 89, true, names(8, "gelu", "multiply", "identity"), 9,
            leaf(80, A::Gelu, Bi::Multiplies, U::Identity, 32, 2)},
        {"8.6 silu", 86, true, names(8, "silu", "plus", "relu"), 9, leaf(80, A::SiLu, Bi::Plus, U::ReLu, 64, 4)},
        {"8.6 empty name", 86, true, names(4, "", "plus", "identity"), 9,
            leaf(80, A::SiLu, Bi::Plus, U::Identity, 32, 4)},
        {"8.6 Identity", 86, true, names(8, "Identity", "multiply", "relu"), 9,
            leaf(80, A::SiLu, Bi::Multiplies, U::ReLu, 64, 4)},
        // Turing: three two-stage candidates, a two-stage leaf.
        {"7.5 identity", 75, true, names(4, "identity", "multiply", "identity"), 3,
            leaf(75, A::Identity, Bi::Multiplies, U::Identity, 128, 2)},
        {"7.5 gelu, 16 rows", 75, true, with_problem(names(8, "gelu", "plus", "relu"), 16, 4096, 0), 3,
            leaf(75, A::Gelu, Bi::Plus, U::ReLu, 32, 2)},
        // Operation names outside the vocabulary, verbatim; the binary one first.
        {"binary Plus", 86, true, names(8, "identity", "Plus", "identity"), 9, fails(kBinary + "Plus")},
        {"binary add", 75, true, names(4, "silu", "add", "relu"), 3, fails(kBinary + "add")},
        {"binary before unary", 86, true, names(8, "silu", "add", "gelu"), 9, fails(kBinary + "add")},
        {"unary gelu", 86, true, names(4, "gelu", "multiply", "gelu"), 9, fails(kUnary + "gelu")},
        // Outside the architecture ranges.
        {"SM 61", 61, true, names(8, "identity", "plus", "identity"), 0, fails(kArchRefused)},
        {"SM 90", 90, true, names(4, "silu", "plus", "relu"), 0, fails(kArchRefused)},
        {"SM 72 after the heuristic", 72, false, names(8, "identity", "plus", "identity"), 3,
            fails("[MC Error][Unsupported SM] 72")},
        // Volta: no device code for it, unless the image check is off.
        {"SM 70, no image", 70, true, names(8, "identity", "plus", "identity"), 1, fails(kQueryReport)},
        {"SM 70 identity", 70, false, names(8, "identity", "multiply", "relu"), 3,
            leaf(70, A::Identity, Bi::Multiplies, U::ReLu, 64, 2)},
        {"SM 70 silu", 70, false, names(4, "silu", "plus", "identity"), 3,
            leaf(70, A::SiLu, Bi::Plus, U::Identity, 64, 2)},
        {"SM 70 relu", 70, false, names(8, "relu", "plus", "relu"), 3, leaf(70, A::ReLu, Bi::Plus, U::ReLu, 64, 2)},
        {"SM 70 gelu", 70, false, names(4, "gelu", "multiply", "identity"), 3,
            leaf(70, A::Gelu, Bi::Multiplies, U::Identity, 64, 2)},
        {"SM 70 silu, unary gelu", 70, false, names(8, "silu", "plus", "gelu"), 3, fails(kUnary + "gelu")},
        {"SM 70 identity, binary add", 70, false, names(4, "identity", "add", "relu"), 3, fails(kBinary + "add")},
        {"SM 70 silu, binary add", 70, false, names(8, "silu", "add", "gelu"), 3, fails(kBinary + "add")},
        // k off the 64-row tile: the heuristic refuses before any name or range test.
        {"k 96 on 8.9", 89, true, with_k(names(8, "identity", "add", "identity"), 96), 9, fails(kNoConfig)},
        {"k 96 on 7.5", 75, true, with_k(names(4, "silu", "plus", "relu"), 96), 3, fails(kNoConfig)},
        {"k 96 on SM 72", 72, false, with_k(names(8, "identity", "plus", "identity"), 96), 3, fails(kNoConfig)},
        {"k 96 on SM 70", 70, false, with_k(names(4, "silu", "add", "gelu"), 96), 3, fails(kNoConfig)},
        // A workspace lets the heuristic score split factors; the leaf runs the
        // tile and depth it picks unsplit.
        {"8.0 no workspace", 80, true, with_problem(names(8, "silu", "plus", "identity"), 100, 4096, 0), 9,
            leaf(80, A::SiLu, Bi::Plus, U::Identity, 32, 4)},
        {"8.0 large workspace", 80, true, with_problem(names(8, "silu", "plus", "identity"), 100, 4096, 1 << 20), 9,
            leaf(80, A::SiLu, Bi::Plus, U::Identity, 64, 3)},
        {"8.9 no workspace", 89, true, with_problem(names(4, "relu", "multiply", "relu"), 100, 2048, 0), 9,
            leaf(80, A::ReLu, Bi::Multiplies, U::ReLu, 32, 4)},
        {"8.9 large workspace", 89, true, with_problem(names(4, "relu", "multiply", "relu"), 100, 2048, 1 << 20), 9,
            leaf(80, A::ReLu, Bi::Multiplies, U::ReLu, 32, 2)},
    };
    struct Launched
    {
        char const* name;
        std::string arch;
        std::string label;
        std::string mangled;
    };
    std::vector<Launched> launched;
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        simcuda::reset();
        simcuda::SimulatedDevice const device = device_of(c.sm);
        simcuda::set_devices({device});
        // A row that expects the failed query of missing code keeps the check;
        // the others, on a device the build has no code for, run as if it existed.
        bool const tests_missing_code = c.expect.failure == kQueryReport;
        simcuda::set_image_check(c.image_check && (tests_missing_code || marrow_test::library_runs_on(c.sm)));
        std::string const failure = failure_of(c.call);
        EXPECT_EQ(simcuda::call_count(kOccupancyQuery), c.queries);
        if (c.expect.arch == 0)
        {
            if (c.expect.failure.rfind("cuda:", 0) == 0)
            {
                expect_cuda_report(failure, c.expect.failure.c_str() + 5);
            }
            else
            {
                EXPECT_EQ(failure, c.expect.failure);
            }
            EXPECT_TRUE(simcuda::launches().empty());
            EXPECT_TRUE(simcuda::memsets().empty());
            continue;
        }
        EXPECT_EQ(failure, "");
        if (!failure.empty())
        {
            continue;
        }
        EXPECT_TRUE(simcuda::memsets().empty()) << "K is never split";
        Leaf const& want = find_leaf(c.call.bits, c.expect.activation, c.expect.binary, c.expect.unary,
            c.expect.tile_m, c.expect.stages, leaves_of(c.expect.arch));
        SCOPED_TRACE(want.label());
        Seen const seen = residual_launch();
        launched.push_back({c.name, "Sm" + std::to_string(c.expect.arch), want.label(), seen.launch.name});
        expect_launch_of(want, c.call, device, seen);
    }
    // The launched kernels by their demangled names: tag, width, operations,
    // tile and depth.
    std::vector<std::string> mangled;
    for (Launched const& l : launched)
    {
        mangled.push_back(l.mangled);
    }
    std::vector<std::string> const demangled = residual_gemm_test::demangle(mangled);
    ASSERT_EQ(demangled.size(), launched.size()) << "c++filt --no-recurse-limit";
    for (size_t i = 0; i < launched.size(); ++i)
    {
        EXPECT_EQ(residual_gemm_test::describe_kernel(demangled[i], launched[i].arch), launched[i].label)
            << launched[i].name;
    }
}

// A failing device query in the runner's constructor: its report, no query.
TEST_F(ResidualEntry, ConstructorFailure)
{
    simcuda::set_device_count(1, 86);
    EntryCall const call;
    Printed const debug = run_logged("DEBUG", [&] {
        marrowcore::Logger::getLogger(); // built first: its own device query is not counted
        simcuda::fail("cudaGetDevice", cudaErrorInvalidDevice, 1);
        call();
    });
    expect_cuda_report(debug.failure, kDeviceReport.c_str() + 5);
    EXPECT_EQ(debug.out,
        debug_line(marrowcore::mixed_gemm_detail::runner_signature<half_t, unsigned char>(RunnerMember::Constructor)));
    EXPECT_EQ(simcuda::call_count(kOccupancyQuery), 0);
    EXPECT_TRUE(simcuda::launches().empty());
}

// At DEBUG a call logs the constructor, each occupancy query's lines of the
// no-bias chain and the destructor, and nothing of its own, also when it
// fails after the queries; at INFO nothing.
TEST_F(ResidualEntry, DebugLinesOfOneCall)
{
    namespace detail = marrowcore::mixed_gemm_detail;
    using Tag = marrowcore::EpilogueOpNoBias;
    simcuda::set_device_count(1, 86);
    std::string const u4 = "cutlass::integer_subbyte<4, false>";
    std::string const sm80 = "cutlass::arch::Sm80";
    std::string const tag = "EpilogueOpNoBias";
    std::string const dispatch
        = debug_line(detail::runner_tag_signature<half_t, uint4b, Tag>(RunnerMember::DispatchToArch));
    std::string expected = debug_line(detail::runner_signature<half_t, uint4b>(RunnerMember::Constructor));
    for (int tile_m : {32, 64, 128})
    {
        for (int stages : {2, 3, 4})
        {
            expected += dispatch + form1(u4, sm80, tag) + form2(u4, sm80, tag, tile_m)
                + (stages == 2 ? form3(u4, sm80, tag, tile_m) : form5(u4, tag, tile_m, stages))
                + launcher_line(u4, sm80, tag, tile_m, stages);
        }
    }
    expected += debug_line(detail::runner_signature<half_t, uint4b>(RunnerMember::Destructor));

    EntryCall good = names(4, "gelu", "plus", "relu");
    EntryCall bad = names(4, "gelu", "plus", "gelu");
    for (EntryCall const* call : {&good, &bad})
    {
        Printed const debug = run_logged("DEBUG", *call);
        EXPECT_EQ(debug.failure, call == &good ? "" : kUnary + "gelu");
        EXPECT_EQ(debug.out, expected);
        EXPECT_EQ(debug.err, "");
    }
    simcuda::clear_records();
    Printed const quiet = run_logged("INFO", good);
    EXPECT_EQ(quiet.failure, "");
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(simcuda::launches().size(), 1u);
}

} // namespace
