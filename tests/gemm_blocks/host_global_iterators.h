#pragma once

// Host stand-ins for the main loop's global-memory iterators, with the
// interface and the predication of CUTLASS's predicated tile iterators (whose
// predicates are device code): accesses follow the thread map; the first tile
// is the residue tile, predicated in both dimensions and along the advance
// dimension to the range's length modulo the tile (a whole tile when that is
// 0); the next tile starts right after the residue, and later tiles are
// predicated only across the advance dimension, so switching off copies beyond
// the K range is the main loop's job. As in CUTLASS's
// PredicatedTileAccessIterator, clear_mask switches every access off until the
// predicates are computed again, which happens once: when the iterator leaves
// the residue tile. A mask cleared before that first advance is lifted by it; one
// cleared after it stays cleared. Every valid access beyond the extent along the
// advance dimension is counted.

#include "cutlass/array.h"
#include "cutlass/layout/matrix.h"
#include "cutlass/layout/pitch_linear.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace gemm_blocks_test {

inline std::atomic<long>& accesses_beyond_k_range()
{
    static std::atomic<long> count{0};
    return count;
}

template <typename Shape_, typename Element_, typename Layout_, int AdvanceRank, typename ThreadMap_,
    int ElementsPerAccess>
class HostPredicatedIterator
{
public:
    using Shape = Shape_;
    using Element = Element_;
    using Layout = Layout_;
    using ThreadMap = ThreadMap_;
    using TensorCoord = cutlass::MatrixCoord;
    using Pointer = Element*;
    using AccessType = cutlass::Array<Element, ElementsPerAccess>;
    using Fragment = cutlass::Array<Element, ThreadMap::Iterations::kCount * ThreadMap::kElementsPerAccess>;

    static int const kAdvanceRank = AdvanceRank;
    static int const kAccessesPerVector = 1;
    static bool const kRowMajor = std::is_same<Layout, cutlass::layout::RowMajor>::value;

    struct Params
    {
        int64_t stride = 0;

        Params() = default;

        explicit Params(Layout const& layout)
            : stride(layout.stride(0))
        {
        }
    };

    HostPredicatedIterator(Params const& params, Pointer pointer, TensorCoord extent, int thread_id,
        TensorCoord const& threadblock_offset)
        : stride_(params.stride)
        , bytes_(reinterpret_cast<uint8_t*>(pointer))
        , extent_(extent)
        , origin_(threadblock_offset)
        , start_(ThreadMap::initial_offset(thread_id))
    {
        int const tile = kAdvanceRank == 1 ? Shape::kColumn : Shape::kRow;
        int const length
            = kAdvanceRank == 1 ? extent.column() - threadblock_offset.column() : extent.row() - threadblock_offset.row();
        residue_ = length % tile == 0 ? tile : length % tile;
    }

    HostPredicatedIterator(Params const& params, Pointer pointer, TensorCoord extent, int thread_id)
        : HostPredicatedIterator(params, pointer, extent, thread_id, TensorCoord(0, 0))
    {
    }

    void set_iteration_index(int index)
    {
        index_ = index;
    }

    void operator++()
    {
        ++index_;
    }

    void add_tile_offset(TensorCoord const& tiles)
    {
        // Leaving the residue tile moves by the residue along the advance
        // dimension, then by whole tiles.
        int const rows = tiles.row() * Shape::kRow - (first_tile_ && kAdvanceRank == 0 ? Shape::kRow - residue_ : 0);
        int const columns
            = tiles.column() * Shape::kColumn - (first_tile_ && kAdvanceRank == 1 ? Shape::kColumn - residue_ : 0);
        origin_ = origin_ + TensorCoord(rows, columns);
        if (first_tile_)
        {
            // The steady-state predicates replace the residue tile's, a cleared
            // mask among them.
            cleared_ = false;
        }
        first_tile_ = false;
    }

    void clear_mask(bool enable = true)
    {
        if (enable)
        {
            cleared_ = true;
        }
    }

    AccessType* get() const
    {
        TensorCoord const c = coord();
        int64_t const element = kRowMajor ? c.row() * stride_ + c.column() : c.column() * stride_ + c.row();
        return reinterpret_cast<AccessType*>(bytes_ + element * cutlass::sizeof_bits<Element>::value / 8);
    }

    bool valid() const
    {
        if (cleared_)
        {
            return false;
        }
        TensorCoord const c = coord();
        bool const row_ok = c.row() < extent_.row();
        bool const column_ok = c.column() < extent_.column();
        // Rank 1 advances along the columns, rank 0 along the rows.
        bool const advance_is_column = (kAdvanceRank == 1);
        bool const across_ok = advance_is_column ? row_ok : column_ok;
        bool const along_ok = advance_is_column ? column_ok : row_ok;
        if (first_tile_)
        {
            int const along = advance_is_column ? c.column() : c.row();
            int const residue_end = (advance_is_column ? origin_.column() : origin_.row()) + residue_;
            return across_ok && along_ok && along < residue_end;
        }
        if (across_ok && !along_ok)
        {
            ++accesses_beyond_k_range();
        }
        return across_ok;
    }

    void load(Fragment& fragment)
    {
        AccessType* out = reinterpret_cast<AccessType*>(&fragment);
        for (int i = 0; i < ThreadMap::Iterations::kCount; ++i)
        {
            set_iteration_index(i);
            if (valid())
            {
                std::memcpy(&out[i], get(), sizeof(AccessType));
            }
        }
    }

    void store(Fragment const& fragment)
    {
        AccessType const* in = reinterpret_cast<AccessType const*>(&fragment);
        for (int i = 0; i < ThreadMap::Iterations::kCount; ++i)
        {
            set_iteration_index(i);
            if (valid())
            {
                std::memcpy(get(), &in[i], sizeof(AccessType));
            }
        }
    }

private:
    TensorCoord coord() const
    {
        int const c = index_ % ThreadMap::Iterations::kContiguous;
        int const s = index_ / ThreadMap::Iterations::kContiguous;
        int const contiguous = start_.contiguous() + c * ThreadMap::Delta::kContiguous;
        int const strided = start_.strided() + s * ThreadMap::Delta::kStrided;
        return kRowMajor ? TensorCoord(origin_.row() + strided, origin_.column() + contiguous)
                         : TensorCoord(origin_.row() + contiguous, origin_.column() + strided);
    }

    int64_t stride_;
    uint8_t* bytes_;
    TensorCoord extent_;
    TensorCoord origin_;
    cutlass::layout::PitchLinearCoord start_;
    int index_ = 0;
    int residue_ = 0;
    bool first_tile_ = true;
    bool cleared_ = false;
};

} // namespace gemm_blocks_test
