/*
 * Builds lookup tables that let a test pick a GEMM kernel at run time although its weight type,
 * epilogue, tile height, pipeline depth and architecture are template arguments. Each combination
 * instantiates one wrapper template whose address fits a common function pointer, and that pointer
 * is stored beside the plain numbers describing it. The tables are filled on first use in
 * function-local statics. The find functions scan them linearly and return references into them,
 * or throw when no row matches. A caller then runs the row's launch pointer with weights packed
 * for that row's bit width.
 */
#pragma once

// The launcher instances as tables, each behind one function type (the weights
// passed as raw bytes): the 90 Ampere-class ones and the 30 Turing and 30 Volta
// ones.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_launcher.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace mixed_gemm_test {

using cutlass::half_t;
using uint4b = cutlass::integer_subbyte<4, false>;

using LaunchFn = void (*)(const half_t* A, const void* B, const half_t* scales, const half_t* bias, half_t* C, int m, int n,
    int k, int bias_stride, marrowcore::CutlassGemmConfig config, char* workspace, size_t workspace_bytes,
    cudaStream_t stream, int* occupancy);

// Epilogue tags in the order of this enumeration.
enum class Epilogue
{
    NoBias,
    Bias,
    BiasReLU,
    BiasSilu,
    BiasGelu
};

inline char const* epilogue_tag_name(Epilogue e)
{
    // Indexed by the enumerator's integer value, so the array has to keep the order and length of
    // Epilogue; BiasGelu, value 4, yields "EpilogueOpBiasMcGelu".
    static char const* const names[]
        = {"EpilogueOpNoBias", "EpilogueOpBias", "EpilogueOpBiasReLU", "EpilogueOpBiasSilu", "EpilogueOpBiasMcGelu"};
    return names[static_cast<int>(e)];
}

// One table row: an instance's template arguments as run-time values, with the pointer that
// launches it. Rows are filled by position in braces, so the field order matters; a row that
// leaves out arch describes an Sm80 instance.
struct Instance
{
    int weight_bits;
    Epilogue epilogue;
    int tile_m;
    int stages;
    LaunchFn launch;
    int arch = 80; // 80: cutlass::arch::Sm80, 75: cutlass::arch::Sm75, 70: cutlass::arch::Sm70

    // Dynamic shared memory: the stage slots of A and B plus one row of scales
    // (B as codes, on Volta as half).
    int shared_bytes() const
    {
        // A 128 x 64 tile of B has 8192 elements: 8192 bytes at 8 bits, 4096 at 4 bits, and 16384
        // on arch 70, where an element takes two bytes whatever the weight width.
        int const b_slot = arch == 70 ? 64 * 128 * 2 : 8192 * weight_bits / 8;
        // An A slot is tile_m x 64 two-byte halves, hence tile_m * 128, and 256 bytes hold 128
        // scales. Tile height 32 with two stages and 8-bit weights gives 2 * (4096 + 8192) + 256 =
        // 24832, and on arch 70 2 * (4096 + 16384) + 256 = 41216.
        return stages * (tile_m * 128 + b_slot) + 256;
    }

    int param_bytes() const
    {
        switch (epilogue)
        {
        case Epilogue::NoBias:
        case Epilogue::Bias: return 432;
        case Epilogue::BiasReLU: return 408;
        // BiasSilu and BiasGelu share this size; weight width, tile and architecture play no part
        // in it.
        default: return 400;
        }
    }

    int tile_config() const
    {
        // A height other than 32 or 64 falls through to 7, which in these tables means 128.
        return tile_m == 32 ? 3 : tile_m == 64 ? 5 : 7;
    }

    std::string label() const
    {
        // The architecture prefix appears only off Sm80: "int8_EpilogueOpBias_64x128x64_stages3",
        // but "sm75_int4_EpilogueOpNoBias_32x128x64_stages2".
        return std::string(arch == 80 ? "" : "sm" + std::to_string(arch) + "_") + (weight_bits == 8 ? "int8_" : "int4_") +
            epilogue_tag_name(epilogue) + "_" +
            std::to_string(tile_m) + "x128x64_stages" + std::to_string(stages);
    }
};

// Has exactly the signature of LaunchFn, so the address of an instantiation can be stored in a
// row. The cast gives the raw bytes of B their type back without a check, so the caller must pass
// weights packed for W. The second shape is the warp tile: four of its 32 columns span the block's
// 128.
template <typename W, typename Tag, int M, int Stages, typename Arch = cutlass::arch::Sm80>
void launch_instance(const half_t* A, const void* B, const half_t* scales, const half_t* bias, half_t* C, int m, int n, int k,
    int bias_stride, marrowcore::CutlassGemmConfig config, char* workspace, size_t workspace_bytes,
    cudaStream_t stream, int* occupancy)
{
    marrowcore::generic_mixed_gemm_kernelLauncher<half_t, W, Arch, Tag, cutlass::gemm::GemmShape<M, 128, 64>,
        cutlass::gemm::GemmShape<M, 32, 64>, Stages>(A, static_cast<const W*>(B), scales, bias, C, m, n, k,
        bias_stride, config, workspace, workspace_bytes, stream, occupancy);
}

template <typename W, typename Tag>
void add_instances(std::vector<Instance>& out, Epilogue e)
{
    int const bits = std::is_same<W, uint4b>::value ? 4 : 8;
    // Height and depth are written twice in a row, as data and as template arguments. The two must
    // agree, or a lookup would launch another kernel than the one its row describes.
    out.push_back({bits, e, 32, 2, &launch_instance<W, Tag, 32, 2>});
    out.push_back({bits, e, 32, 3, &launch_instance<W, Tag, 32, 3>});
    out.push_back({bits, e, 32, 4, &launch_instance<W, Tag, 32, 4>});
    out.push_back({bits, e, 64, 2, &launch_instance<W, Tag, 64, 2>});
    out.push_back({bits, e, 64, 3, &launch_instance<W, Tag, 64, 3>});
    out.push_back({bits, e, 64, 4, &launch_instance<W, Tag, 64, 4>});
    out.push_back({bits, e, 128, 2, &launch_instance<W, Tag, 128, 2>});
    out.push_back({bits, e, 128, 3, &launch_instance<W, Tag, 128, 3>});
    out.push_back({bits, e, 128, 4, &launch_instance<W, Tag, 128, 4>});
}

template <typename W>
void add_weight_instances(std::vector<Instance>& out)
{
    add_instances<W, marrowcore::EpilogueOpNoBias>(out, Epilogue::NoBias);
    add_instances<W, marrowcore::EpilogueOpBias>(out, Epilogue::Bias);
    add_instances<W, marrowcore::EpilogueOpBiasReLU>(out, Epilogue::BiasReLU);
    add_instances<W, marrowcore::EpilogueOpBiasSilu>(out, Epilogue::BiasSilu);
    add_instances<W, marrowcore::EpilogueOpBiasMcGelu>(out, Epilogue::BiasGelu);
}

inline std::vector<Instance> const& all_instances()
{
    // Filled once and const afterwards, so references to its rows stay valid for the rest of the
    // run. Two weight types x five epilogues x nine shapes make the 90 rows, 8-bit ones first.
    static std::vector<Instance> const instances = [] {
        std::vector<Instance> out;
        add_weight_instances<unsigned char>(out);
        add_weight_instances<uint4b>(out);
        return out;
    }();
    return instances;
}

// The three two-stage instances of a compute capability 7.x tag (arch 75 or 70).
template <typename Arch, typename W, typename Tag>
void add_two_stage_instances(std::vector<Instance>& out, Epilogue e)
{
    int const bits = std::is_same<W, uint4b>::value ? 4 : 8;
    // Read from the tag, so the number that shared_bytes and label depend on follows the
    // architecture the kernel is instantiated for.
    int const arch = Arch::kMinComputeCapability;
    out.push_back({bits, e, 32, 2, &launch_instance<W, Tag, 32, 2, Arch>, arch});
    out.push_back({bits, e, 64, 2, &launch_instance<W, Tag, 64, 2, Arch>, arch});
    out.push_back({bits, e, 128, 2, &launch_instance<W, Tag, 128, 2, Arch>, arch});
}

template <typename Arch, typename W>
void add_two_stage_weight_instances(std::vector<Instance>& out)
{
    add_two_stage_instances<Arch, W, marrowcore::EpilogueOpNoBias>(out, Epilogue::NoBias);
    add_two_stage_instances<Arch, W, marrowcore::EpilogueOpBias>(out, Epilogue::Bias);
    add_two_stage_instances<Arch, W, marrowcore::EpilogueOpBiasReLU>(out, Epilogue::BiasReLU);
    add_two_stage_instances<Arch, W, marrowcore::EpilogueOpBiasSilu>(out, Epilogue::BiasSilu);
    add_two_stage_instances<Arch, W, marrowcore::EpilogueOpBiasMcGelu>(out, Epilogue::BiasGelu);
}

template <typename Arch>
std::vector<Instance> const& two_stage_instances()
{
    // Each Arch gets its own static table of two weight types x five epilogues x three heights =
    // 30 rows.
    static std::vector<Instance> const instances = [] {
        std::vector<Instance> out;
        add_two_stage_weight_instances<Arch, unsigned char>(out);
        add_two_stage_weight_instances<Arch, uint4b>(out);
        return out;
    }();
    return instances;
}

inline std::vector<Instance> const& turing_instances()
{
    return two_stage_instances<cutlass::arch::Sm75>();
}

inline std::vector<Instance> const& volta_instances()
{
    return two_stage_instances<cutlass::arch::Sm70>();
}

// The two-stage instance of one architecture (75 or 70), weight width, epilogue
// and tile height.
inline Instance const& find_two_stage_instance(int arch, int weight_bits, Epilogue e, int tile_m)
{
    // An arch value other than 70 reads the Turing table. Both branches are references to static
    // vectors, so nothing is copied and the returned row outlives the call.
    for (Instance const& i : arch == 70 ? volta_instances() : turing_instances())
    {
        if (i.weight_bits == weight_bits && i.epilogue == e && i.tile_m == tile_m)
        {
            return i;
        }
    }
    throw std::invalid_argument("no such instance");
}

inline Instance const& find_turing_instance(int weight_bits, Epilogue e, int tile_m)
{
    return find_two_stage_instance(75, weight_bits, e, tile_m);
}

inline Instance const& find_volta_instance(int weight_bits, Epilogue e, int tile_m)
{
    return find_two_stage_instance(70, weight_bits, e, tile_m);
}

// The Ampere-class instance of one weight width, epilogue, tile height and depth.
inline Instance const& find_instance(int weight_bits, Epilogue e, int tile_m, int stages)
{
    for (Instance const& i : all_instances())
    {
        if (i.weight_bits == weight_bits && i.epilogue == e && i.tile_m == tile_m && i.stages == stages)
        {
            return i;
        }
    }
    throw std::invalid_argument("no such instance");
}

} // namespace mixed_gemm_test
