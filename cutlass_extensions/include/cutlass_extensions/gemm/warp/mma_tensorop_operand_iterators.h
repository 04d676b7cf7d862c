#pragma once

// Shared-memory operand loaders of the mixed-type warp-level multiply. Both read
// 8 x 8 matrices of 16-byte rows with ldmatrix; the row each lane points at is
// found through the crosswise tensor-op layout of the shared tile itself, so the
// placement of every 16-byte run is CUTLASS's.
//
// A (half, K contiguous): one instruction step (K = 16 or 8) of a warp tile of
// Shape::kRow rows; the fragment holds, for each instruction row block of 16
// rows, that block's A operand registers in instruction order.
//
// B (8-bit or 4-bit codes, K contiguous per column): one load step of one
// 16-byte run of K per column (16 rows of 8-bit or 32 rows of 4-bit codes) for
// the warp's 32 columns. Lane l receives four words: word j is the 32-bit word at
// byte 4 (l % 4) of the run of warp column 8 j + l / 4.

#include "cutlass/array.h"
#include "cutlass/cutlass.h"
#include "cutlass/gemm/gemm.h"
#include "cutlass/half.h"
#include "cutlass/layout/tensor_op_multiplicand_sm75.h"
#include "cutlass/matrix_coord.h"
#include "cutlass/numeric_types.h"
#include "cutlass/tensor_ref.h"

#include "cutlass_extensions/gemm/warp/warp_shims.h"

namespace cutlass {
namespace gemm {
namespace warp {

namespace detail {

/// Position of a warp-level loader in the stage slots of its shared tile: the
/// first byte of the current slot and the step (of kGroups per slot) within it.
template <int kGroups>
struct SlotCursor
{
    uint8_t const* slot = nullptr;
    int64_t slot_bytes = 0;
    int group = 0;

    /// Moves by `groups` steps, forwards or backwards, across slots.
    CUTLASS_HOST_DEVICE
    void advance(int groups)
    {
        int const total = group + groups;
        int const slots = total >= 0 ? total / kGroups : -((kGroups - 1 - total) / kGroups);
        group = total - slots * kGroups;
        slot += slots * slot_bytes;
    }

    /// The next step.
    CUTLASS_HOST_DEVICE
    void next()
    {
        if (++group == kGroups)
        {
            group = 0;
            slot += slot_bytes;
        }
    }
};

} // namespace detail

/// Loader of the half-precision A operand.
template <
    /// Warp tile: MatrixShape<rows, K>
    typename Shape_,
    /// Element of A (half_t)
    typename Element_,
    /// Shared-memory layout of A (RowMajorTensorOpMultiplicandCrosswise)
    typename Layout_,
    /// Instruction shape (GemmShape<16, 8, 16> or GemmShape<16, 8, 8>)
    typename InstructionShape_>
class MmaTensorOpOperandIteratorA
{
public:
    using Shape = Shape_;
    using Element = Element_;
    using Layout = Layout_;
    using InstructionShape = InstructionShape_;
    using TensorRef = cutlass::TensorRef<Element, Layout>;
    using TensorCoord = MatrixCoord;

    static_assert(sizeof_bits<Element>::value == 16, "A is a 16-bit operand");
    static_assert(InstructionShape::kM == 16 && InstructionShape::kN == 8, "16 x 8 instruction tiles");
    static_assert(InstructionShape::kK == 16 || InstructionShape::kK == 8, "instruction K of 16 or 8");

    static int const kInstructionK = InstructionShape::kK;
    /// Rows covered by one ldmatrix.x4: 16 rows x 16 K, or 32 rows x 8 K.
    static int const kRowsPerLoad = (kInstructionK == 16) ? 16 : 32;
    static int const kLoads = Shape::kRow / kRowsPerLoad;

    static_assert(Shape::kRow % kRowsPerLoad == 0, "warp rows must fill whole loads");
    static_assert(Shape::kColumn % kInstructionK == 0, "warp K must be whole instruction steps");

    /// Registers of one instruction row block: 4 (K = 16) or 2 (K = 8).
    static int const kRegistersPerBlock = kInstructionK / 4;

    using Fragment = Array<Element, Shape::kRow * kInstructionK / 32>;

    /// Instruction steps per warp tile along K (one stage slot).
    static int const kGroups = Shape::kColumn / kInstructionK;

private:
    detail::SlotCursor<kGroups> cursor_; ///< current slot and instruction step
    Layout layout_;
    int64_t load_bytes_; ///< bytes between the rows of two loads
    int lane_row_;       ///< row this lane addresses within one load
    int lane_k_;         ///< K offset this lane addresses within one step
    int row_;            ///< first row of the warp tile

public:
    CUTLASS_HOST_DEVICE
    MmaTensorOpOperandIteratorA()
        : layout_()
        , load_bytes_(0)
        , lane_row_(0)
        , lane_k_(0)
        , row_(0)
    {
    }

    /// `ref` is the A tile of all stage slots, slot s holding K columns
    /// Shape::kColumn s .. Shape::kColumn (s + 1) - 1. The crosswise layout places
    /// every slot like the first, one slot stride further, and every group of
    /// kRowsPerLoad rows (a multiple of its 8-row swizzle) like the first.
    CUTLASS_HOST_DEVICE
    MmaTensorOpOperandIteratorA(TensorRef const& ref, int lane_id)
        : layout_(ref.layout())
        , row_(0)
    {
        cursor_.slot = reinterpret_cast<uint8_t const*>(ref.data());
        cursor_.slot_bytes
            = (layout_(MatrixCoord(0, Shape::kColumn)) - layout_(MatrixCoord(0, 0))) * int64_t(sizeof(Element));
        load_bytes_ = (layout_(MatrixCoord(kRowsPerLoad, 0)) - layout_(MatrixCoord(0, 0))) * int64_t(sizeof(Element));
        if (kInstructionK == 16)
        {
            // matrices 0..3: rows 0-7 K 0-7, rows 8-15 K 0-7, rows 0-7 K 8-15, rows 8-15 K 8-15
            lane_row_ = (lane_id % 8) + 8 * ((lane_id / 8) % 2);
            lane_k_ = 8 * (lane_id / 16);
        }
        else
        {
            // matrices 0..3: rows 0-7, 8-15, 16-23, 24-31 of K 0-7
            lane_row_ = lane_id;
            lane_k_ = 0;
        }
    }

    /// Moves by whole warp tiles along the rows and instruction steps along K.
    CUTLASS_HOST_DEVICE
    MmaTensorOpOperandIteratorA& add_tile_offset(TensorCoord const& offset)
    {
        row_ += offset.row() * Shape::kRow;
        cursor_.advance(offset.column());
        return *this;
    }

    /// Next instruction step along K.
    CUTLASS_HOST_DEVICE
    MmaTensorOpOperandIteratorA& operator++()
    {
        cursor_.next();
        return *this;
    }

    CUTLASS_HOST_DEVICE
    void load(Fragment& frag) const
    {
        Array<unsigned, 4>* regs = reinterpret_cast<Array<unsigned, 4>*>(&frag);
        int64_t const offset = layout_(MatrixCoord(row_ + lane_row_, cursor_.group * kInstructionK + lane_k_));
        uint8_t const* address = cursor_.slot + offset * int64_t(sizeof(Element));
        CUTLASS_PRAGMA_UNROLL
        for (int i = 0; i < kLoads; ++i)
        {
            arch::shim::ldsm_x4(regs[i], address + i * load_bytes_);
        }
    }
};

/// Loader of the B codes.
template <
    /// Warp tile: MatrixShape<K, 32>
    typename Shape_,
    /// Element of the codes (uint8_t or uint4b_t)
    typename Element_,
    /// Shared-memory layout of B (ColumnMajorTensorOpMultiplicandCrosswise)
    typename Layout_,
    /// Shape of one load step: GemmShape<16, 8, 128 / bits>
    typename LoadShape_>
class MmaTensorOpCodeIteratorB
{
public:
    using Shape = Shape_;
    using Element = Element_;
    using Layout = Layout_;
    using LoadShape = LoadShape_;
    using TensorRef = cutlass::TensorRef<Element, Layout>;
    using TensorCoord = MatrixCoord;

    static int const kBits = sizeof_bits<Element>::value;
    static int const kLoadK = LoadShape::kK;

    static_assert(kLoadK * kBits == 128, "one load step is one 16-byte run of K per column");
    static_assert(Shape::kColumn == 32, "one ldmatrix.x4 covers the warp's 32 columns");
    static_assert(Shape::kRow % kLoadK == 0, "warp K must be whole load steps");

    /// Four 32-bit words per lane.
    using Fragment = Array<Element, Shape::kColumn * kLoadK / 32>;

    /// Load steps per warp tile along K (one stage slot).
    static int const kGroups = Shape::kRow / kLoadK;

private:
    detail::SlotCursor<kGroups> cursor_; ///< current slot and load step
    Layout layout_;
    int lane_;
    int column_; ///< first column of the warp tile

public:
    CUTLASS_HOST_DEVICE
    MmaTensorOpCodeIteratorB()
        : layout_()
        , lane_(0)
        , column_(0)
    {
    }

    /// `ref` is the B tile of all stage slots, slot s holding K rows
    /// Shape::kRow s .. Shape::kRow (s + 1) - 1; the crosswise layout places every
    /// slot like the first, one slot stride further.
    CUTLASS_HOST_DEVICE
    MmaTensorOpCodeIteratorB(TensorRef const& ref, int lane_id)
        : layout_(ref.layout())
        , lane_(lane_id)
        , column_(0)
    {
        cursor_.slot = reinterpret_cast<uint8_t const*>(ref.data());
        cursor_.slot_bytes = (layout_(MatrixCoord(Shape::kRow, 0)) - layout_(MatrixCoord(0, 0))) * kBits / 8;
    }

    /// Moves by load steps along K and whole warp tiles along the columns.
    CUTLASS_HOST_DEVICE
    MmaTensorOpCodeIteratorB& add_tile_offset(TensorCoord const& offset)
    {
        column_ += offset.column() * Shape::kColumn;
        cursor_.advance(offset.row());
        return *this;
    }

    /// Next load step along K.
    CUTLASS_HOST_DEVICE
    MmaTensorOpCodeIteratorB& operator++()
    {
        cursor_.next();
        return *this;
    }

    CUTLASS_HOST_DEVICE
    void load(Fragment& frag) const
    {
        // Lane L points at the run of warp column L: matrix j holds columns 8 j .. 8 j + 7.
        int64_t const offset = layout_(MatrixCoord(cursor_.group * kLoadK, column_ + lane_));
        arch::shim::ldsm_x4(*reinterpret_cast<Array<unsigned, 4>*>(&frag), cursor_.slot + offset * kBits / 8);
    }
};

} // namespace warp
} // namespace gemm
} // namespace cutlass
