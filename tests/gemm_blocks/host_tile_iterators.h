#pragma once

// Host stand-ins with the fragment interface of CUTLASS's tile iterators, for
// main loops that move whole fragments through registers:
// - HostPredicatedTileIterator: PredicatedTileIterator's interface over the
//   predication of HostPredicatedIterator (load and store a thread's fragment,
//   ++ moves one tile along the advance rank);
// - HostRegularTileIterator<Production>: a production RegularTileIterator over a
//   crosswise tensor-op layout, whose fragment load and store are device code;
//   the stand-in stores through the production iterator's own address iterator,
//   access by access in its order, exactly as the production store does;
// - HostVoltaCongruousStore<Production>: a production RegularTileIterator over
//   the row-major Volta congruous layout (a store of device code only, with no
//   address iterator of its own): the stand-in places every 16-byte access by
//   the production store's own rule (one pointer per pair of strided
//   iterations from the layout, then fixed vector offsets).

#include "gemm_blocks/host_global_iterators.h"

#include "cutlass/array.h"
#include "cutlass/layout/pitch_linear.h"
#include "cutlass/layout/tensor_op_multiplicand_sm70.h"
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

template <typename Production>
class HostVoltaCongruousStore
{
public:
    using Shape = typename Production::Shape;
    using Element = typename Production::Element;
    using Layout = typename Production::Layout;
    using ThreadMap = typename Production::ThreadMap;
    using TensorRef = typename Production::TensorRef;
    using LongIndex = typename Layout::LongIndex;
    using Fragment = typename Production::Fragment;

    using PitchLinearLayout = cutlass::layout::VoltaTensorOpMultiplicandBCongruous<cutlass::sizeof_bits<Element>::value>;
    static int const kElementsPerAccess = PitchLinearLayout::kElementsPerAccess;
    static int const kPointers = ThreadMap::Iterations::kStrided > 1 ? 2 : 1;
    using Access = cutlass::Array<Element, kElementsPerAccess>;

    static_assert(sizeof(Access) == 16 && sizeof(Fragment) == ThreadMap::Iterations::kCount * sizeof(Access),
        "whole 16-byte accesses");

    HostVoltaCongruousStore(TensorRef ref, int thread_id)
        : stride_(ref.stride(0) / kElementsPerAccess)
    {
        PitchLinearLayout const layout(ref.stride(0));
        cutlass::layout::PitchLinearCoord const base = ThreadMap::initial_offset(thread_id);
        for (int i = 0; i < kPointers; ++i)
        {
            cutlass::layout::PitchLinearCoord const at
                = base + cutlass::layout::PitchLinearCoord{0, ThreadMap::Detail::WarpThreadArrangement::kStrided * i};
            pointers_[i] = reinterpret_cast<Access*>(ref.data() + layout(at));
        }
    }

    void add_pointer_offset(LongIndex offset)
    {
        byte_offset_ += offset * LongIndex(sizeof(Element));
    }

    void store(Fragment const& fragment)
    {
        Access const* in = reinterpret_cast<Access const*>(&fragment);
        for (int s = 0; s < ThreadMap::Iterations::kStrided; ++s)
        {
            for (int c = 0; c < ThreadMap::Iterations::kContiguous; ++c)
            {
                LongIndex const offset = (s & ~1) * ThreadMap::Delta::kStrided * stride_
                    + c * ThreadMap::Delta::kContiguous / kElementsPerAccess;
                char* out = reinterpret_cast<char*>(pointers_[s & 1] + offset) + byte_offset_;
                std::memcpy(out, &in[c + s * ThreadMap::Iterations::kContiguous], sizeof(Access));
            }
        }
    }

private:
    LongIndex stride_;
    Access* pointers_[2] = {nullptr, nullptr};
    LongIndex byte_offset_ = 0;
};

} // namespace gemm_blocks_test
