#pragma once

// Residual-fused GEMM kernels by their demangled names: the leaf a launched
// kernel belongs to, in the form of Leaf::label().

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace residual_gemm_test {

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

} // namespace residual_gemm_test
