/*
 * Rebuilds the function signatures as GCC prints them with their template arguments, for exact
 * comparison with captured output. Each function returns one whole line: kLine opens it, shared
 * fragments and the caller's type names fill it, and kTail closes it. A changed signature,
 * template parameter or namespace in the traced code has to be repeated here.
 */
#pragma once

// The DEBUG lines that the tile and stage dispatch and the launcher print on
// entry, as the tests expect them: forms 1 to 5 of the dispatch levels and the
// launcher's line, for one weight type, architecture, tag and tile height.

#include <string>

namespace mixed_gemm_test {

inline std::string const kLine = "[MC][DEBUG] ";
// Brings its own leading separator and the newline, so it must come last.
inline std::string const kTail = "; size_t = long unsigned int; cudaStream_t = CUstream_st*]\n";
// Stops after the fourth int because the config that follows is spelled with its namespace in
// forms 3 to 5 and without it in form 2 and the launcher's line.
inline std::string const kRefArgs = "(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, ";

// Spells out its own arguments, since here the workspace and its size come before the config.
inline std::string form1(std::string const& weight, std::string const& arch, std::string const& tag)
{
    return kLine + "void marrowcore::dispatch_gemm_to_cutlass(const T*, const WeightType*, const T*, const T*, T*, int, "
                   "int, int, int, char*, size_t, CutlassGemmConfig, cudaStream_t, int*) [with T = cutlass::half_t; "
                   "WeightType = "
        + weight + "; arch = " + arch + "; EpilogueTag = " + tag + kTail;
}

inline std::string shapes(int m)
{
    return "ThreadblockShape = cutlass::gemm::GemmShape<" + std::to_string(m)
        + ", 128, 64>; WarpShape = cutlass::gemm::GemmShape<" + std::to_string(m) + ", 32, 64>";
}

inline std::string form2(std::string const& weight, std::string const& arch, std::string const& tag, int m)
{
    return kLine + "void marrowcore::dispatch_gemm_config" + kRefArgs
        + "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = cutlass::half_t; WeightType = " + weight
        + "; arch = " + arch + "; EpilogueTag = " + tag + "; " + shapes(m) + kTail;
}

inline std::string const kStagesArgs
    = "marrowcore::CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = cutlass::half_t; WeightType = ";

// The stage count 2 is part of the specialization's name, so the bracketed list has no Stages
// entry. Callers pass the bare tag; its namespace is added here.
inline std::string form3(std::string const& weight, std::string const& arch, std::string const& tag, int m)
{
    return kLine
        + "static void marrowcore::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, "
          "void>::dispatch"
        + kRefArgs + kStagesArgs + weight + "; arch = " + arch + "; EpilogueTag = marrowcore::" + tag + "; "
        + shapes(m) + kTail;
}

// Stages and Enable are open parameters in this form, so both are listed.
inline std::string form4(std::string const& weight, std::string const& arch, std::string const& tag, int m, int stages)
{
    return kLine
        + "static void marrowcore::dispatch_stages<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, "
          "Stages, Enable>::dispatch"
        + kRefArgs + kStagesArgs + weight + "; arch = " + arch + "; EpilogueTag = marrowcore::" + tag + "; "
        + shapes(m) + "; int Stages = " + std::to_string(stages) + "; Enable = void" + kTail;
}

// Sm80 is fixed in the specialization's name, so there is neither an arch entry nor an arch
// parameter.
inline std::string form5(std::string const& weight, std::string const& tag, int m, int stages)
{
    return kLine
        + "static void marrowcore::dispatch_stages<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, "
          "WarpShape, Stages, typename std::enable_if<(Stages > 2)>::type>::dispatch"
        + kRefArgs + kStagesArgs + weight + "; EpilogueTag = marrowcore::" + tag + "; " + shapes(m)
        + "; int Stages = " + std::to_string(stages) + kTail;
}

// Has the layout of form 2 plus the stage count, which is listed even when it is 2, unlike in form
// 3.
inline std::string launcher_line(std::string const& weight, std::string const& arch, std::string const& tag, int m, int stages)
{
    return kLine + "void marrowcore::generic_mixed_gemm_kernelLauncher" + kRefArgs
        + "CutlassGemmConfig, char*, size_t, cudaStream_t, int*) [with T = cutlass::half_t; WeightType = " + weight
        + "; arch = " + arch + "; EpilogueTag = " + tag + "; " + shapes(m) + "; int Stages = " + std::to_string(stages)
        + kTail;
}

} // namespace mixed_gemm_test
