/*
 * Assembles from types alone a main loop that host threads can run, and checks at compile time
 * that it matches the production one. Core supplies the thread maps, shared-memory iterators,
 * policy and converter; Mma joins them with host iterators for A, B and the scales; Production is
 * named only for comparison. Nothing runs here, so a mismatch stops the build of a test that
 * instantiates the template.
 */
#pragma once

// The production multistage main loop of one configuration composed for the
// host: the same shared-memory iterators, warp-level multiply, converter and
// shared storage, with HostPredicatedIterator in place of CUTLASS's global
// iterators (whose predicates are device code). Run by a HostBlock of 128
// threads.

#include "gemm_blocks/device_kernels.h"
#include "gemm_blocks/host_global_iterators.h"

#include <type_traits>

namespace gemm_blocks_test {

// TileM is the height of both the threadblock and the warp tile, so warps divide only the columns:
// 128 / 32 = 4 warps of 32 threads, hence the 128 threads.
template <typename ElementB_, int TileM, int Stages, int InstructionK>
struct HostMainLoop
{
    using ElementB = ElementB_;
    static int const kTileM = TileM;
    using Shape = cutlass::gemm::GemmShape<TileM, 128, 64>;
    using Core = cutlass::gemm::threadblock::DqMmaCoreTensorOp<ElementB, Shape, cutlass::gemm::GemmShape<TileM, 32, 64>,
        cutlass::gemm::GemmShape<16, 8, InstructionK>>;
    static int const kBits = cutlass::sizeof_bits<ElementB>::value;
    // Reshapes the tile IteratorB loads without changing its element count: a factor of 2 gives
    // 128 x 64 and 4 gives 256 x 32, both 8192 weights.
    static int const kInterleave = Core::kInterleave;

    using IteratorA = HostPredicatedIterator<cutlass::MatrixShape<TileM, 64>, cutlass::half_t,
        cutlass::layout::RowMajor, 1, typename Core::ThreadMapA, 8>;
    using IteratorB = HostPredicatedIterator<cutlass::MatrixShape<64 * kInterleave, 128 / kInterleave>, ElementB,
        cutlass::layout::ColumnMajor, 0, typename Core::ThreadMapBGlobal, Core::kAccessB>;
    using IteratorScale = HostPredicatedIterator<cutlass::MatrixShape<1, 128>, cutlass::half_t,
        cutlass::layout::RowMajor, 0, typename Core::ThreadMapScale, 8>;

    using Mma = cutlass::gemm::threadblock::DqMmaMultistage<Shape, IteratorA, typename Core::SmemIteratorA,
        cutlass::arch::CacheOperation::Global, IteratorB, typename Core::SmemIteratorB,
        cutlass::arch::CacheOperation::Global, IteratorScale, IteratorScale, float, cutlass::layout::RowMajor,
        typename Core::MmaPolicy, Stages, typename Core::Converter, cutlass::gemm::SharedMemoryClearOption::kNone>;

    // The production main loop differs only in its global iterators.
    using Production = MainLoop<ElementB, TileM, Stages, InstructionK>;
    // Shared-memory iterators and the operator must be identical types. The global iterators
    // differ by design, so they are compared by thread map, and B also by element; the shared
    // storage is compared by size.
    static_assert(std::is_same<typename Production::SmemIteratorA, typename Mma::SmemIteratorA>::value
            && std::is_same<typename Production::SmemIteratorB, typename Mma::SmemIteratorB>::value
            && std::is_same<typename Production::Operator, typename Mma::Operator>::value
            && std::is_same<typename Production::TransformBAfterLDS, typename Mma::TransformBAfterLDS>::value
            && std::is_same<typename Production::IteratorA::ThreadMap, typename IteratorA::ThreadMap>::value
            && std::is_same<typename Production::IteratorB::ThreadMap, typename IteratorB::ThreadMap>::value
            && std::is_same<typename Production::IteratorScale::ThreadMap, typename IteratorScale::ThreadMap>::value
            && std::is_same<typename Production::IteratorB::Element, typename IteratorB::Element>::value
            && sizeof(typename Production::SharedStorage) == sizeof(typename Mma::SharedStorage),
        "host and production main loops share everything but the global iterators");
};

} // namespace gemm_blocks_test
