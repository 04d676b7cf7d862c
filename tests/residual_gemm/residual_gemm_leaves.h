#pragma once

// The residual-fused GEMM leaves as tables, each behind one function type (the
// weights passed as raw bytes), with what a test needs to know about each:
// architecture tag, weight width, operations, tile, depth, shared memory. The
// 288 Ampere-class leaves are all_leaves(), the 96 Turing leaves turing_leaves(),
// the 96 Volta leaves volta_leaves().

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace residual_gemm_test {

using cutlass::half_t;
using uint4b = cutlass::integer_subbyte<4, false>;

using LeafFn = void (*)(const half_t* A, const void* B, const half_t* scales, const half_t* bias,
    const half_t* residual, half_t* C, int m, int n, int k, char* workspace, size_t workspace_size,
    cudaStream_t stream);

enum class Activation
{
    Identity,
    SiLu,
    ReLu,
    Gelu
};

enum class Binary
{
    Plus,
    Multiplies
};

enum class Unary
{
    Identity,
    ReLu
};

inline char const* name_of(Activation a)
{
    static char const* const names[] = {"Identity", "SiLu", "ReLu", "GELU"};
    return names[static_cast<int>(a)];
}

inline char const* name_of(Binary b)
{
    return b == Binary::Plus ? "plus" : "multiplies";
}

inline char const* name_of(Unary u)
{
    return u == Unary::Identity ? "Identity" : "ReLu";
}

// The float formula of one output element: Unary(Binary(Act(acc + bias), residual)),
// GELU in its erf form.
inline float residual_block(Activation a, Binary b, Unary u, float acc, float bias, float residual)
{
    float const x = acc + bias;
    float act = x;
    switch (a)
    {
    case Activation::Identity: break;
    case Activation::SiLu: act = x / (1.0f + std::exp(-x)); break;
    case Activation::ReLu: act = x > 0.0f ? x : 0.0f; break;
    case Activation::Gelu: act = 0.5f * x * (1.0f + std::erf(x * 0.70710678f)); break;
    }
    float const r = b == Binary::Plus ? act + residual : act * residual;
    return u == Unary::ReLu ? (r > 0.0f ? r : 0.0f) : r;
}

struct Leaf
{
    int weight_bits;
    Activation activation;
    Binary binary;
    Unary unary;
    int tile_m;
    int stages;
    LeafFn launch;
    // Compute capability of the leaf's architecture tag: 80 (Sm80), 75 (Sm75) or
    // 70 (Sm70).
    int arch = 80;

    // Dynamic shared memory: the stage slots of A and B plus one row of scales.
    // Volta keeps B as half values: 16 KiB a stage for either width.
    int shared_bytes() const
    {
        return stages * (tile_m * 128 + (arch == 70 ? 16384 : 8192 * weight_bits / 8)) + 256;
    }

    std::string label() const
    {
        return std::string(weight_bits == 8 ? "int8_" : "int4_") + name_of(activation) + "_" + name_of(binary) + "_"
            + name_of(unary) + "_" + std::to_string(tile_m) + "x128x64_stages" + std::to_string(stages);
    }

    float expected(float acc, float bias, float residual) const
    {
        return residual_block(activation, binary, unary, acc, bias, residual);
    }
};

namespace ops = cutlass::epilogue::thread;

// The template arguments are CUTLASS's functor templates themselves, so that the
// leaf named here is the library's instance.
template <typename W, template <typename> class Act, template <typename> class Bin, template <typename> class Un,
    int M, int Stages, typename Arch = cutlass::arch::Sm80>
void launch_leaf(const half_t* A, const void* B, const half_t* scales, const half_t* bias, const half_t* residual,
    half_t* C, int m, int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    marrowcore::dispatch_gemm_residual<half_t, W, Arch, cutlass::gemm::GemmShape<M, 128, 64>,
        cutlass::gemm::GemmShape<M, 32, 64>, marrowcore::ResidualBlockOutputOp<Act, Bin, Un>, Stages>(A,
        static_cast<const W*>(B), scales, bias, residual, C, m, n, k, workspace, workspace_size, stream);
}

// The leaves of one weight type and operator set, per family: the tiles 32, 64
// and 128 by the family's depths (Ampere-class 2 to 4, Turing and Volta two
// stages), in that order.
template <typename Arch, int CC, int... Depths>
struct FamilyLeaves
{
    template <typename W, template <typename> class Act, template <typename> class Bin,
        template <typename> class Un, int M>
    static void add_tile(std::vector<Leaf>& out, Activation a, Binary b, Unary u)
    {
        int const bits = std::is_same<W, uint4b>::value ? 4 : 8;
        (out.push_back({bits, a, b, u, M, Depths, &launch_leaf<W, Act, Bin, Un, M, Depths, Arch>, CC}), ...);
    }

    template <typename W, template <typename> class Act, template <typename> class Bin,
        template <typename> class Un>
    static void add(std::vector<Leaf>& out, Activation a, Binary b, Unary u)
    {
        add_tile<W, Act, Bin, Un, 32>(out, a, b, u);
        add_tile<W, Act, Bin, Un, 64>(out, a, b, u);
        add_tile<W, Act, Bin, Un, 128>(out, a, b, u);
    }
};

using AmpereLeaves = FamilyLeaves<cutlass::arch::Sm80, 80, 2, 3, 4>;
using TuringLeaves = FamilyLeaves<cutlass::arch::Sm75, 75, 2>;
using VoltaLeaves = FamilyLeaves<cutlass::arch::Sm70, 70, 2>;

template <typename Family, typename W, template <typename> class Act>
void add_activation_leaves(std::vector<Leaf>& out, Activation a)
{
    Family::template add<W, Act, cutlass::plus, ops::Identity>(out, a, Binary::Plus, Unary::Identity);
    Family::template add<W, Act, cutlass::plus, ops::ReLu>(out, a, Binary::Plus, Unary::ReLu);
    Family::template add<W, Act, cutlass::multiplies, ops::Identity>(out, a, Binary::Multiplies, Unary::Identity);
    Family::template add<W, Act, cutlass::multiplies, ops::ReLu>(out, a, Binary::Multiplies, Unary::ReLu);
}

template <typename Family, typename W>
void add_weight_leaves(std::vector<Leaf>& out)
{
    add_activation_leaves<Family, W, ops::Identity>(out, Activation::Identity);
    add_activation_leaves<Family, W, ops::SiLu>(out, Activation::SiLu);
    add_activation_leaves<Family, W, ops::ReLu>(out, Activation::ReLu);
    add_activation_leaves<Family, W, ops::GELU>(out, Activation::Gelu);
}

template <typename Family>
std::vector<Leaf> family_leaves()
{
    std::vector<Leaf> out;
    add_weight_leaves<Family, unsigned char>(out);
    add_weight_leaves<Family, uint4b>(out);
    return out;
}

inline std::vector<Leaf> const& all_leaves()
{
    static std::vector<Leaf> const leaves = family_leaves<AmpereLeaves>();
    return leaves;
}

inline std::vector<Leaf> const& turing_leaves()
{
    static std::vector<Leaf> const leaves = family_leaves<TuringLeaves>();
    return leaves;
}

inline std::vector<Leaf> const& volta_leaves()
{
    static std::vector<Leaf> const leaves = family_leaves<VoltaLeaves>();
    return leaves;
}

inline Leaf const& find_leaf(int weight_bits, Activation a, Binary b, Unary u, int tile_m, int stages,
    std::vector<Leaf> const& table = all_leaves())
{
    for (Leaf const& l : table)
    {
        if (l.weight_bits == weight_bits && l.activation == a && l.binary == b && l.unary == u && l.tile_m == tile_m
            && l.stages == stages)
        {
            return l;
        }
    }
    throw std::invalid_argument("no such leaf");
}

} // namespace residual_gemm_test
