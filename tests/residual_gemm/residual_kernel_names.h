#pragma once

// The residual-fused GEMM leaves on the simulated device: a call of one leaf
// with fake device addresses, the checks of its launches every architecture
// shares, and the leaf a launched kernel belongs to by its demangled name, in
// the form of Leaf::label().

#include "residual_gemm_leaves.h"

#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast_traits.h"
#include "gemm_kernel/launcher_testing.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace residual_gemm_test {

using mixed_gemm_test::fake_address;
using mixed_gemm_test::kStream;
using mixed_gemm_test::read_at;

// The library's residual kernel type of a weight type, architecture tag and
// tile M x 128 x 64 (warps M x 32 x 64), two stages; the output operator
// SiLU, plus, ReLU unless given.
template <typename W, typename Arch, int M,
    typename Op = marrowcore::ResidualBlockOutputOp<ops::SiLu, cutlass::plus, ops::ReLu>>
using ResidualKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<half_t, W, Arch,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Op, 2>::GemmKernel;

// Both launches of a leaf called twice: both run, one kernel, recorded with
// its mangled name.
inline void expect_one_kernel_twice(
    std::vector<simcuda::Launch> const& launches, std::set<void const*>& kernels, std::vector<std::string>& mangled)
{
    ASSERT_EQ(launches.size(), 2u);
    for (simcuda::Launch const& p : launches)
    {
        ASSERT_EQ(p.status, cudaSuccess);
    }
    EXPECT_EQ(launches[0].function, launches[1].function);
    kernels.insert(launches[0].function);
    mangled.push_back(launches[0].name);
}

// Fake device operands of a residual call; the simulated device never
// dereferences them.
struct ResidualOperands
{
    half_t const* A = fake_address<half_t const>(0x10000000);
    void const* B = fake_address<void const>(0x20000000);
    half_t const* scales = fake_address<half_t const>(0x30000000);
    half_t const* bias = fake_address<half_t const>(0x40000000);
    half_t const* residual = fake_address<half_t const>(0x50000000);
    half_t* C = fake_address<half_t>(0x60000000);
    int m = 200;
    int n = 384;
    int k = 128;
    char* workspace = fake_address<char>(0x70000000);
    size_t workspace_size = 12345;

    void launch(Leaf const& l) const
    {
        l.launch(A, B, scales, bias, residual, C, m, n, k, workspace, workspace_size, kStream);
    }
};

// One leaf call.
struct LeafCall : ResidualOperands
{
    Leaf const* leaf;

    explicit LeafCall(Leaf const& l)
        : leaf(&l)
    {
    }

    void operator()() const
    {
        launch(*leaf);
    }
};

// A launch of the call's leaf: the grid of its tiles over the problem, 128
// threads, `shared` bytes of dynamic shared memory, the call's stream.
inline void expect_leaf_geometry(simcuda::Launch const& p, LeafCall const& call, int shared)
{
    EXPECT_EQ(p.grid.x, unsigned((call.m + call.leaf->tile_m - 1) / call.leaf->tile_m));
    EXPECT_EQ(p.grid.y, unsigned((call.n + 127) / 128));
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_EQ(p.block.x, 128u);
    EXPECT_EQ(p.block.y, 1u);
    EXPECT_EQ(p.block.z, 1u);
    EXPECT_EQ(p.shared_memory, size_t(shared));
    EXPECT_EQ(p.stream, kStream);
}

// The shared-memory limit of `function` raised to `bytes` once a call for each
// of `calls` calls when `above`, else never; the workspace never cleared, no
// error left. Returns `above`.
inline bool expect_limit_raised(void const* function, bool above, int bytes, size_t calls)
{
    auto const attributes = simcuda::func_attribute_calls();
    EXPECT_EQ(attributes.size(), above ? calls : 0u);
    for (auto const& a : attributes)
    {
        EXPECT_EQ(a.function, function);
        EXPECT_EQ(a.attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
        EXPECT_EQ(a.value, bytes);
    }
    EXPECT_TRUE(simcuda::memsets().empty()) << "the workspace is never cleared";
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    return above;
}

// Demangled names of the leaves' kernels. They are too deep for the runtime's
// demangler; c++filt takes them without its recursion limit.
inline std::vector<std::string> demangle(std::vector<std::string> const& mangled)
{
    char path[] = "/tmp/residual_kernel_names_XXXXXX";
    int const fd = mkstemp(path);
    if (fd < 0)
    {
        return {};
    }
    close(fd);
    {
        std::ofstream out(path);
        for (std::string const& name : mangled)
        {
            out << name << "\n";
        }
    }
    std::vector<std::string> names;
    std::string const command = std::string("c++filt --no-recurse-limit < ") + path;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        std::string line;
        for (int c = fgetc(pipe); c != EOF; c = fgetc(pipe))
        {
            if (c == '\n')
            {
                names.push_back(line);
                line.clear();
            }
            else
            {
                line.push_back(static_cast<char>(c));
            }
        }
        pclose(pipe);
    }
    std::remove(path);
    return names;
}

inline std::string between(std::string const& text, std::string const& open, std::string const& close, size_t from = 0)
{
    size_t const begin = text.find(open, from);
    if (begin == std::string::npos)
    {
        return "?";
    }
    size_t const end = text.find(close, begin + open.size());
    return end == std::string::npos ? "?" : text.substr(begin + open.size(), end - begin - open.size());
}

inline std::string short_functor(std::string name)
{
    for (std::string const prefix : {"cutlass::epilogue::thread::", "cutlass::"})
    {
        if (name.rfind(prefix, 0) == 0)
        {
            name = name.substr(prefix.size());
        }
    }
    return name;
}

// The leaf a demangled kernel name belongs to, in the form of Leaf::label(), for
// the architecture tag arch ("Sm80", "Sm75" or "Sm70"): the tag closes the
// kernel's arguments, and the main loop, the warp multiply and the epilogue's
// warp iterators use the tag's one instruction shape (Volta: the 16x16x4
// instruction, the epilogue's iterators over the 32x32x4 interleaved tile).
inline std::string describe_kernel(std::string const& name, std::string const& arch)
{
    std::string const head = "void cutlass::Kernel<cutlass::gemm::kernel::GemmFpAIntBWithBroadcast<";
    std::string const tail = ", cutlass::gemm::threadblock::GemmIdentityThreadblockSwizzle<1>, cutlass::arch::" + arch
        + "> >(cutlass::gemm::kernel::GemmFpAIntBWithBroadcast<";
    if (name.rfind(head, 0) != 0 || name.find(tail) == std::string::npos)
    {
        return "not an " + arch + " residual kernel: " + name.substr(0, 200);
    }
    bool const turing = arch == "Sm75";
    bool const volta = arch == "Sm70";
    if (volta)
    {
        // Volta multiply with B row-major; Volta fragment and staging iterators,
        // 8-byte shared loads, padding 0 x 2, one fragment per iteration, no
        // unrolling, one residual source.
        if (name.find("cutlass::gemm::warp::MmaVoltaTensorOp<") == std::string::npos
            || name.find("cutlass::arch::Mma<cutlass::gemm::GemmShape<16, 16, 4>, 32, cutlass::half_t, "
                         "cutlass::layout::RowMajor, cutlass::half_t, cutlass::layout::RowMajor, float")
                == std::string::npos
            || name.find(", 32, 64>, cutlass::gemm::GemmShape<32, 32, 4>, float, cutlass::layout::RowMajor>, "
                         "cutlass::epilogue::warp::TileIteratorVoltaTensorOp<")
                == std::string::npos
            || name.find("::CompactedThreadMap, float, 8>") == std::string::npos
            || name.find(">, cutlass::MatrixShape<0, 2>, 1, 0, true>, cutlass::gemm::threadblock::GemmIdentity")
                == std::string::npos)
        {
            return "not the Volta multiply and epilogue";
        }
    }
    else
    {
        std::string const shape = "cutlass::gemm::GemmShape<16, 8, ";
        std::string const instruction = shape + (turing ? "8>" : "16>");
        std::string const other = shape + (turing ? "16>" : "8>");
        // The warp multiply's instruction, also in the epilogue's fragment and tile
        // iterators over the warp tile.
        if (name.find("cutlass::arch::Mma<" + instruction) == std::string::npos
            || name.find("cutlass::arch::Mma<" + other) != std::string::npos
            || name.find(", 32, 64>, " + instruction + ", float, cutlass::Array<float, 4, true>") == std::string::npos
            || name.find(", 32, 64>, " + instruction + ", float, 32, 16, 8, 8, false>") == std::string::npos)
        {
            return "not the " + instruction + " instruction throughout";
        }
        // The broadcast epilogue's last arguments: padding 0 x 8, 2 fragments per
        // iteration, no unrolling, one residual source.
        if (name.find(">, cutlass::MatrixShape<0, 8>, 2, 0, true>, cutlass::gemm::threadblock::GemmIdentity")
            == std::string::npos)
        {
            return "unexpected epilogue arguments";
        }
    }
    std::string const width = name.find("cutlass::integer_subbyte<4, false>") != std::string::npos ? "int4" : "int8";
    std::string const tile = between(name, "cutlass::gemm::GemmShape<", ", 128, 64>");
    // The multistage main loop's depth stands before its weight converter; the
    // pipelined main loop has two stages.
    size_t const converter = name.find(", cutlass::FastInterleavedAndBiasedNumericArrayConverter<");
    size_t const depth_at = name.rfind(", ", converter - 1);
    std::string const stages = turing || volta
        ? (name.find(head + "cutlass::gemm::threadblock::DqMmaPipelined<") == 0 ? "2" : "?")
        : converter == std::string::npos ? "?"
                                         : name.substr(depth_at + 2, converter - depth_at - 2);
    // LinearCombinationResidualBlock<half_t, float, float, half_t, 8, Act, Binary, Unary, ...>
    std::string const op = between(name, "cutlass::epilogue::thread::LinearCombinationResidualBlock<", ">");
    std::vector<std::string> args;
    for (size_t at = 0; at <= op.size();)
    {
        size_t const comma = op.find(", ", at);
        args.push_back(op.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
        {
            break;
        }
        at = comma + 2;
    }
    if (args.size() < 8 || args[0] != "cutlass::half_t" || args[1] != "float" || args[2] != "float"
        || args[3] != "cutlass::half_t" || args[4] != "8")
    {
        return "unexpected output operator " + op;
    }
    return width + "_" + short_functor(args[5]) + "_" + short_functor(args[6]) + "_" + short_functor(args[7]) + "_"
        + tile + "x128x64_stages" + stages;
}

// The mangled kernel names launched by the leaves of `table` in order, each the
// kernel of its leaf for the architecture tag `arch`.
inline void expect_kernels_of(
    std::vector<std::string> const& mangled, std::vector<Leaf> const& table, std::string const& arch)
{
    std::vector<std::string> const names = demangle(mangled);
    ASSERT_EQ(names.size(), table.size()) << "c++filt --no-recurse-limit";
    for (size_t i = 0; i < names.size(); ++i)
    {
        EXPECT_EQ(describe_kernel(names[i], arch), table[i].label());
    }
}

} // namespace residual_gemm_test
