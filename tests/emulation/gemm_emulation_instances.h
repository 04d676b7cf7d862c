/*
 * Traits read the activation, scale kind and binary operation off a kernel's output operator type,
 * so what the emulation computes follows from the kernel type itself. At launch, emulate takes the
 * parameter record from argument 0, picks the plain or the residual reader, and fills a GemmLaunch
 * that run_gemm executes. Both readers first call runs_a_body, then common_launch for the fields
 * the two families share, then add their own pointers, strides and operator settings. The add_
 * templates expand tiles, epilogues and activations into kernel types and register one emulate
 * instantiation for each.
 */
#pragma once

// The library's GEMM kernel types, plain and residual-fused, composed as the
// launchers compose them, and the registration of their emulations: each unit
// of this folder registers one part of the inventory when the emulation
// library loads.

#include "gemm_emulation.h"

#include "cutlass/epilogue/thread/activation.h"
#include "cutlass/epilogue/thread/linear_combination_generic.h"
#include "cutlass/epilogue/thread/linear_combination_residual_block.h"
#include "cutlass/functional.h"
#include "cutlass_extensions/epilogue/thread/fused_activations.h"
#include "cutlass_extensions/epilogue/thread/linear_combination_fixed_record.h"
#include "cutlass_extensions/epilogue/thread/linear_combination_relu_split_k.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_traits.h"
#include "cutlass_extensions/gemm/kernel/default_fpA_intB_with_broadcast_traits.h"
#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_launcher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <typeinfo>

namespace marrow_emulation {

namespace thread = cutlass::epilogue::thread;


// The activation a functor of the output operators computes.
template <template <typename> class F>
struct ActivationOf;
// The primary template has no definition, so a functor without a specialization here stops the
// build instead of being emulated as no activation.
template <>
struct ActivationOf<thread::Identity>
{
    static constexpr Activation value = Activation::None;
};
template <>
struct ActivationOf<thread::ReLu>
{
    static constexpr Activation value = Activation::ReLU;
};
template <>
struct ActivationOf<thread::SiLu>
{
    static constexpr Activation value = Activation::SiLU;
};
// This functor gets the tanh form and thread::GELU below the erf form; the two give different
// values, so they must not share an enumerator.
template <>
struct ActivationOf<thread::GELU_taylor_fixed>
{
    static constexpr Activation value = Activation::GeluTanh;
};
template <>
struct ActivationOf<thread::GELU>
{
    static constexpr Activation value = Activation::GeluErf;
};

// The plain kernels' output operators: how the source enters and which
// activation follows.
template <typename Op>
struct PlainOutput;

// Only Scale matters here: NoBetaScaling makes run_plain compute alpha acc + C, any other kind
// alpha acc + beta C.
template <typename O, int N, typename Acc, typename C, thread::ScaleType::Kind Scale, cutlass::FloatRoundStyle R>
struct PlainOutput<thread::LinearCombinationFixedRecord<O, N, Acc, C, Scale, R>>
{
    static constexpr thread::ScaleType::Kind kScale = Scale;
    static constexpr Activation kActivation = Activation::None;
};

template <typename O, int N, typename Acc, typename C, thread::ScaleType::Kind Scale, cutlass::FloatRoundStyle R>
struct PlainOutput<thread::LinearCombinationReluSplitK<O, N, Acc, C, Scale, R>>
{
    static constexpr thread::ScaleType::Kind kScale = Scale;
    static constexpr Activation kActivation = Activation::ReLU;
};

// The activation is a template argument of this operator, so it is looked up through ActivationOf.
// A ReLu functor would also make emulate_plain read a threshold from the operator's parameters.
template <template <typename> class F, typename O, int N, typename Acc, typename C, thread::ScaleType::Kind Scale,
    cutlass::FloatRoundStyle R, bool Heavy>
struct PlainOutput<thread::LinearCombinationGeneric<F, O, N, Acc, C, Scale, R, Heavy>>
{
    static constexpr thread::ScaleType::Kind kScale = Scale;
    static constexpr Activation kActivation = ActivationOf<F>::value;
};

// The residual output operator's three operations.
template <template <typename> class F>
struct IsPlus : std::false_type
{
};
template <>
struct IsPlus<cutlass::plus> : std::true_type
{
};

template <typename Op>
struct ResidualOutput;

// Matches only operators whose fourth operation is NoOp, since run_residual applies just an
// activation, a binary and a unary; with any other, ResidualOutput stays undefined and the build
// stops.
template <typename O, typename Acc, typename Compute, typename C, int N, template <typename> class Act,
    template <typename> class Binary, template <typename> class Unary, bool StoreT, typename V>
struct ResidualOutput<thread::LinearCombinationResidualBlock<O, Acc, Compute, C, N, Act, Binary, Unary,
    thread::detail::NoOp, StoreT, V>>
{
    static constexpr Activation kActivation = ActivationOf<Act>::value;
    static constexpr bool kPlus = IsPlus<Binary>::value;
    // run_residual multiplies whenever kPlus is false, so a third binary operation has to fail
    // here. The comparison goes through Binary<float> because std::is_same_v takes types, not
    // templates.
    static_assert(IsPlus<Binary>::value || std::is_same_v<Binary<float>, cutlass::multiplies<float>>);
    static constexpr bool kUnaryReLU = ActivationOf<Unary>::value == Activation::ReLU;
};

template <typename Kernel, typename = void>
struct IsResidual : std::false_type
{
};
// The member type TensorTileIterator is the sole mark of a residual kernel. A plain kernel that
// gained a member type of that name would be sent to emulate_residual.
template <typename Kernel>
struct IsResidual<Kernel, std::void_t<typename Kernel::TensorTileIterator>> : std::true_type
{
};

// The output operator's alpha and beta: the record's values, or where its
// pointers say.
template <typename OpParams>
void scalars(KernelRun const& run, OpParams const& op, float& alpha, float& beta)
{
    // A non-null pointer wins over the value stored in the record.
    alpha = op.alpha_ptr != nullptr ? DeviceSpan<float const>(run, op.alpha_ptr, "alpha").load(0) : op.alpha;
    beta = op.beta_ptr != nullptr ? DeviceSpan<float const>(run, op.beta_ptr, "beta").load(0) : op.beta;
}

// Bytes that one access of an iterator moves.
template <typename Access>
constexpr int access_bytes = Access::kElements * cutlass::sizeof_bits<typename Access::Element>::value / 8;

// Fills what both families name alike. The operand pointers, ldc, ldd, the scalars and the
// operator settings stay at their defaults, and the caller must set them before run_gemm.
template <typename Kernel>
GemmLaunch common_launch(KernelRun const& run, typename Kernel::Params const& p)
{
    using Mainloop = typename Kernel::Mainloop;
    GemmLaunch l;
    l.problem = p.problem_size;
    l.grid = p.grid_tiled_shape;
    // With k = 320 and a slice size of 128, slice 2 covers K 256 to 320: one whole 64-deep k-tile,
    // which the check on whole k-tiles accepts.
    l.k_slice = p.k_slice_size;
    l.tile_m = Kernel::ThreadblockShape::kM;
    l.tile_n = Kernel::ThreadblockShape::kN;
    l.tile_k = Kernel::ThreadblockShape::kK;
    // Operands takes 8 as Int8 and anything else as packed 4-bit weights, two to a byte.
    l.weight_bits = cutlass::sizeof_bits<typename Kernel::ElementB>::value;
    l.volta = std::is_same_v<typename Kernel::ArchTag, cutlass::arch::Sm70>;
    // The interleaved weight view of the other tags is read in k-tiles; the Sm70
    // main loop reads row-major weights through iterators that serve a short one.
    l.whole_k_tiles = !l.volta;
    // Operands finds weight column j in view column j / interleave; the Sm70 path does not use it.
    l.interleave = Kernel::kInterleave;
    // These iterators hold their stride in elements, hence a unit of 1; for 4-bit weights ldb
    // therefore counts weights, not bytes.
    l.lda = stride_of<typename Kernel::LayoutA>(run, p.a_iterator_params, 1, "A");
    l.ldb = stride_of<typename Kernel::LayoutB>(run, p.b_iterator_params, 1, "B");
    l.a_access = access_bytes<typename Mainloop::IteratorA::AccessType>;
    // Bits are multiplied out before the division by 8, so sub-byte weights come out right: 8
    // weights of 4 bits make 32 / 8 = 4 bytes.
    l.b_access = access_bytes<typename Mainloop::IteratorB::AccessType>;
    l.scale_access = access_bytes<typename Mainloop::IteratorScale::AccessType>;
    l.c_access = access_bytes<typename Kernel::OutputTileIterator::AccessType>;
    l.d_access = l.c_access; // one iterator type reads C and writes D
    return l;
}

template <typename Kernel>
void emulate_plain(KernelRun const& run)
{
    using Params = typename Kernel::Params;
    using Output = PlainOutput<typename Kernel::EpilogueOutputOp>;
    Params const p = run.argument<Params>(0);
    // This comes before any operand is looked at: a wrong thread count or too little shared memory
    // faults, and an empty body returns with nothing written.
    if (!runs_a_body(run, Kernel::kThreadCount, sizeof(typename Kernel::SharedStorage), p.swizzle_log2))
    {
        return;
    }
    GemmLaunch l = common_launch<Kernel>(run, p);
    l.a = p.a_ref.data();
    l.b = reinterpret_cast<uint8_t const*>(p.b_ref.data());
    l.scales = p.scale_ref.data();
    l.c = p.c_ref.data();
    // The epilogue's iterators hold strides in bytes: 512 bytes become 256 half elements, and an
    // odd byte count faults in stride_of.
    l.ldc = stride_of<typename Kernel::LayoutC>(run, p.c_iterator_params, sizeof(half_t), "the bias (source C)");
    l.d = p.d_ref.data();
    l.ldd = stride_of<typename Kernel::LayoutC>(run, p.d_iterator_params, sizeof(half_t), "D");
    scalars(run, p.epilogue_params, l.alpha, l.beta);
    l.activation = Output::kActivation;
    // The branch must be if constexpr: it is discarded for the other operators, whose parameters
    // need not have a threshold. Their l.threshold stays 0 and activate does not use it.
    if constexpr (Output::kActivation == Activation::ReLU)
    {
        l.threshold = p.epilogue_params.threshold;
    }
    l.no_beta_scaling = Output::kScale == thread::ScaleType::NoBetaScaling;
    // Takes effect only when the grid has more than one K slice; only then are the semaphores
    // checked and used.
    l.serial_split = Kernel::kSerialReduction;
    l.semaphores = p.split_k_semaphores;
    run_gemm(run, l);
}

// Reads raw pointers where the plain record holds references. No split-K fields are set, because
// run_residual faults unless there is exactly one K slice.
template <typename Kernel>
void emulate_residual(KernelRun const& run)
{
    using Params = typename Kernel::Params;
    using Output = ResidualOutput<typename Kernel::EpilogueOutputOp>;
    Params const p = run.argument<Params>(0);
    if (!runs_a_body(run, Kernel::kThreadCount, sizeof(typename Kernel::SharedStorage), p.swizzle_log2))
    {
        return;
    }
    GemmLaunch l = common_launch<Kernel>(run, p);
    l.residual = true;
    l.a = p.a_ptr;
    l.b = reinterpret_cast<uint8_t const*>(p.b_ptr);
    l.scales = p.scale_ptr;
    l.c = p.c_ptr;
    l.ldc = stride_of<cutlass::layout::RowMajor>(run, p.c_iterator_params, sizeof(half_t), "the residual");
    l.d = p.d_ptr;
    l.ldd = stride_of<cutlass::layout::RowMajor>(run, p.d_iterator_params, sizeof(half_t), "D");
    l.beta = 1.0f;
    scalars(run, p.epilogue_params, l.alpha, l.beta);
    l.activation = Output::kActivation;
    // One vector serves every row, indexed by column alone, so it has no stride. When null, it is
    // read as zeros and its alignment is not checked.
    l.bias = p.bias_ptr;
    using Epilogue = typename Kernel::ThreadblockEpilogue;
    l.bias_access = Epilogue::BroadcastDetail::kElementsPerAccess
        * cutlass::sizeof_bits<typename Epilogue::ElementVector>::value / 8;
    l.plus = Output::kPlus;
    l.unary_relu = Output::kUnaryReLU;
    run_gemm(run, l);
}

template <typename Kernel>
void emulate(KernelRun const& run)
{
    // The two parameter records have different members (a_ref against a_ptr), so the branch not
    // taken must be discarded at compile time.
    if constexpr (IsResidual<Kernel>::value)
    {
        emulate_residual<Kernel>(run);
    }
    else
    {
        emulate_plain<Kernel>(run);
    }
}

// Registers the emulation of cutlass::Kernel<Kernel>.
template <typename Kernel>
void add_emulation()
{
    std::string const prefix = simcuda::template_prefix("cutlass::Kernel", typeid(Kernel).name());
    // Aborting keeps a kernel from silently going without its emulation.
    if (prefix.empty())
    {
        std::fprintf(stderr, "emulation: no kernel name for %s\n", typeid(Kernel).name());
        std::abort();
    }
    simcuda::add_emulation(prefix, &emulate<Kernel>);
}

// The block is M x 128 x 64 and a warp covers M x 32 x 64, so there are 128 / 32 = 4 warps, or 128
// threads, whatever M is.
template <typename Arch, typename W, typename Tag, int M, int Stages>
using PlainKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemm<half_t, W, Arch, Tag,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Stages>::GemmKernel;

template <typename Arch, typename W, typename Op, int M, int Stages>
using ResidualKernel = typename cutlass::gemm::kernel::DefaultFpAIntBGemmWithBroadcast<half_t, W, Arch,
    cutlass::gemm::GemmShape<M, 128, 64>, cutlass::gemm::GemmShape<M, 32, 64>, Op, Stages>::GemmKernel;

// The three tiles (32, 64 and 128 rows) of one kernel.
template <template <int> class KernelOfTile>
void add_tiles()
{
    add_emulation<KernelOfTile<32>>();
    add_emulation<KernelOfTile<64>>();
    add_emulation<KernelOfTile<128>>();
}

// Binds everything but M, because add_tiles takes a template over the tile's rows alone.
template <typename Arch, typename W, typename Tag, int Stages>
struct PlainTiles
{
    template <int M>
    using Kernel = PlainKernel<Arch, W, Tag, M, Stages>;
};

template <typename Arch, typename W, template <typename> class Act, template <typename> class Binary,
    template <typename> class Unary, int Stages>
struct ResidualTiles
{
    template <int M>
    using Kernel = ResidualKernel<Arch, W, marrowcore::ResidualBlockOutputOp<Act, Binary, Unary>, M, Stages>;
};

// The 15 plain kernels of one tag, weight type and depth: five epilogues, three tiles.
template <typename Arch, typename W, int Stages>
void add_plain()
{
    add_tiles<PlainTiles<Arch, W, marrowcore::EpilogueOpNoBias, Stages>::template Kernel>();
    add_tiles<PlainTiles<Arch, W, marrowcore::EpilogueOpBias, Stages>::template Kernel>();
    add_tiles<PlainTiles<Arch, W, marrowcore::EpilogueOpBiasReLU, Stages>::template Kernel>();
    add_tiles<PlainTiles<Arch, W, marrowcore::EpilogueOpBiasSilu, Stages>::template Kernel>();
    add_tiles<PlainTiles<Arch, W, marrowcore::EpilogueOpBiasMcGelu, Stages>::template Kernel>();
}

// The 12 residual kernels of one tag, weight type, activation and depth: both
// binary and both unary operations, three tiles.
template <typename Arch, typename W, template <typename> class Act, int Stages>
void add_residual_activation()
{
    namespace t = cutlass::epilogue::thread;
    // Act and Unary are the same kind of template, so swapping them would still compile but
    // register a different kernel: the activation runs before the residual enters, the unary
    // after.
    add_tiles<ResidualTiles<Arch, W, Act, cutlass::plus, t::Identity, Stages>::template Kernel>();
    add_tiles<ResidualTiles<Arch, W, Act, cutlass::plus, t::ReLu, Stages>::template Kernel>();
    add_tiles<ResidualTiles<Arch, W, Act, cutlass::multiplies, t::Identity, Stages>::template Kernel>();
    add_tiles<ResidualTiles<Arch, W, Act, cutlass::multiplies, t::ReLu, Stages>::template Kernel>();
}

// The 48 residual kernels of one tag, weight type and depth.
template <typename Arch, typename W, int Stages>
void add_residual()
{
    namespace t = cutlass::epilogue::thread;
    add_residual_activation<Arch, W, t::Identity, Stages>();
    add_residual_activation<Arch, W, t::SiLu, Stages>();
    add_residual_activation<Arch, W, t::ReLu, Stages>();
    // Each of the four calls adds 2 x 2 x 3 = 12 kernels. An activation added to this list also
    // needs an ActivationOf specialization.
    add_residual_activation<Arch, W, t::GELU, Stages>();
}

} // namespace marrow_emulation
