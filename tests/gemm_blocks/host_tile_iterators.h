#pragma once

// Host stand-ins with the fragment interface of CUTLASS's tile iterators, for
// main loops that move whole fragments through registers:
// - HostPredicatedTileIterator: PredicatedTileIterator's interface over the
//   predication of HostPredicatedIterator (load and store a thread's fragment,
//   ++ moves one tile along the advance rank);
// - HostRegularTileIterator<Production>: a production RegularTileIterator over a
//   crosswise tensor-op layout, whose fragment load and store are device code;
//   the stand-in stores through the production iterator's own address iterator,
//   access by access in its order, exactly as the production store does.

#include "gemm_blocks/host_global_iterators.h"

#include "cutlass/matrix_coord.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace gemm_blocks_test {

template <typename Shape_, typename Element_, typename Layout_, int AdvanceRank, typename ThreadMap_,
    int ElementsPerAccess>
class HostPredicatedTileIterator
    : public HostPredicatedIterator<Shape_, Element_, Layout_, AdvanceRank, ThreadMap_, ElementsPerAccess>
{
public:
    using Base = HostPredicatedIterator<Shape_, Element_, Layout_, AdvanceRank, ThreadMap_, ElementsPerAccess>;
    using Base::Base;

    HostPredicatedTileIterator& operator++()
    {
        Base::add_tile_offset(AdvanceRank == 1 ? cutlass::MatrixCoord(0, 1) : cutlass::MatrixCoord(1, 0));
        return *this;
    }
};

template <typename Production>
class HostRegularTileIterator
{
public:
    using Shape = typename Production::Shape;
    using Element = typename Production::Element;
    using Layout = typename Production::Layout;
    using ThreadMap = typename Production::ThreadMap;
    using TensorRef = typename Production::TensorRef;
    using LongIndex = typename Layout::LongIndex;
    using Fragment = typename Production::Fragment;

    HostRegularTileIterator(TensorRef ref, int thread_id)
        : address_({ref.data(), ref.stride()}, thread_id)
    {
    }

    void add_pointer_offset(LongIndex offset)
    {
        address_.add_pointer_offset(offset);
    }

    void store(Fragment const& fragment)
    {
        using Access = std::remove_pointer_t<decltype(address_.get())>;
        static_assert(sizeof(Fragment) == ThreadMap::Iterations::kCount * sizeof(Access), "whole accesses");
        unsigned char const* in = reinterpret_cast<unsigned char const*>(&fragment);
        address_.set_iteration_index(0);
        for (int i = 0; i < ThreadMap::Iterations::kCount; ++i)
        {
            std::memcpy(address_.get(), in + i * sizeof(Access), sizeof(Access));
            ++address_;
        }
    }

private:
    typename Production::UnderlyingIterator::TileAccessIterator address_;
};

} // namespace gemm_blocks_test
