#pragma once

// The work of one batched-GEMV thread block, written once for the device
// kernel and for a host model of the block: how a thread finds its pieces of
// the stored weight, the per-thread half-precision sums, and the single-precision
// combination of the per-warp sums into the block's outputs.
//
// Work split. The weight of a column group (I columns, I = 4 for 4-bit and 2
// for 8-bit weights) is a run of 2k bytes in tiles of 64 rows; in a tile each
// column has 128 / I bytes, and every 16-byte piece of a column holds a slice
// of 16 (8-bit) or 32 (4-bit) consecutive rows. Warp w of the block works on
// column group w mod G of the block (G column groups per block); the
// W / G warps of one column group take its slices in turn, slice s going to
// lane s mod 32 of the group's warp (s / 32) mod (W / G). A thread reads its
// slice of all I columns of its group (so the activations of the slice serve
// I columns) and accumulates, per activation row and column, a half2 word: the
// even rows of its slices in the low half, the odd rows in the high half. The
// two halves are summed in single precision, then across the lanes of a warp
// (butterfly: lane l adds lane l ^ o for o = 16, 8, 4, 2, 1), then across the
// warps in warp order (a warp contributes 0 to the columns of the other
// groups), and the bias is added last.
//
// k must be a multiple of 64 (whole tiles) and, with group-wise scales, of the
// group size, and the addresses of the weight, the activations and the input
// scales must be 16-byte aligned; the launcher refuses anything else.

#include "batched_gemv/common.h"
#include "batched_gemv/converter.h"

#include <cmath>
#include <cstdint>

namespace larkspire::kernels::gemv {

struct Words4
{
    uint32_t w[4];
};

#if !defined(__CUDA_ARCH__)
// Host only: before every load and store the block code asks the check
// installed for its thread, if any (none by default): `bytes` bytes at
// `byte_offset` from the operand's address in Args. An emulation running the
// block code on simulated device memory installs one that throws on an access
// outside the operand's allocation.
struct HostAccessCheck
{
    virtual void check(const void* operand, int64_t byte_offset, int bytes, bool write) const = 0;

protected:
    ~HostAccessCheck() = default;
};

inline thread_local HostAccessCheck const* host_access_check = nullptr;

template <typename T>
void check_host_access(const T* operand, int64_t index, int bytes, bool write)
{
    if (host_access_check != nullptr)
    {
        host_access_check->check(operand, index * static_cast<int64_t>(sizeof(T)), bytes, write);
    }
}
#endif

// 16-byte load of read-only data: the bytes from element `index` of `operand` on.
template <typename T>
LARKSPIRE_HD Words4 load16(const T* operand, int64_t index)
{
#if defined(__CUDA_ARCH__)
    uint4 const v = __ldg(reinterpret_cast<const uint4*>(operand + index));
    return Words4{{v.x, v.y, v.z, v.w}};
#else
    check_host_access(operand, index, 16, false);
    Words4 r;
    std::memcpy(r.w, operand + index, sizeof(r.w));
    return r;
#endif
}

LARKSPIRE_HD uint16_t load_half(const __half* operand, int64_t index)
{
#if defined(__CUDA_ARCH__)
    return __ldg(reinterpret_cast<const unsigned short*>(operand) + index);
#else
    check_host_access(operand, index, 2, false);
    uint16_t r;
    std::memcpy(&r, operand + index, sizeof(r));
    return r;
#endif
}

LARKSPIRE_HD void store_half(__half* operand, int64_t index, uint16_t value)
{
#if defined(__CUDA_ARCH__)
    reinterpret_cast<unsigned short*>(operand)[index] = value;
#else
    check_host_access(operand, index, 2, true);
    std::memcpy(operand + index, &value, sizeof(value));
#endif
}

// Butterfly exchange between the lanes of a warp: lane l receives the value of
// lane l ^ offset. Every lane of `mask` takes part.
constexpr uint32_t kFullWarp = 0xFFFFFFFFu;

#if defined(__CUDA_ARCH__)
__device__ __forceinline__ float shuffle_xor(uint32_t mask, float value, int offset)
{
    return __shfl_xor_sync(mask, value, offset);
}
#else
// On the host a warp's value is the 32 lane values at once; a lane outside the
// mask, or reading from one, gets NaN.
struct WarpLanes
{
    float lane[32];
};

inline WarpLanes shuffle_xor(uint32_t mask, WarpLanes const& value, int offset)
{
    WarpLanes r;
    for (int l = 0; l < 32; ++l)
    {
        int const source = (l ^ offset) & 31;
        bool const taking_part = ((mask >> l) & 1u) && ((mask >> source) & 1u);
        r.lane[l] = taking_part ? value.lane[source] : std::nanf("");
    }
    return r;
}

inline WarpLanes fadd(WarpLanes a, WarpLanes const& b)
{
    for (int l = 0; l < 32; ++l)
    {
        a.lane[l] = fadd(a.lane[l], b.lane[l]);
    }
    return a;
}
#endif

// Where the codes of one weight width lie and how a word of them converts.
template <WeightOnlyQuantType WeightWidth>
struct WeightFormat
{
    static constexpr bool kFourBit = WeightWidth == WeightOnlyQuantType::FourBit;
    static constexpr int kInterleave = kFourBit ? 4 : 2;      // columns per column group
    static constexpr int kSliceRows = kFourBit ? 32 : 16;     // rows of one column in a 16-byte piece
    static constexpr int kSlicesPerTile = 64 / kSliceRows;
    static constexpr int kColumnBytesPerTile = 128 / kInterleave;
    static constexpr int kPairsPerWord = kSliceRows / 8;      // half2 words converted from one 32-bit word
    static constexpr int kPairsPerSlice = kSliceRows / 2;

    // Byte offset of the piece holding slice `slice` (rows slice * kSliceRows
    // onwards) of column `column` (0 to I - 1) of column group `group`.
    LARKSPIRE_HD static int64_t piece_offset(int64_t group, int slice, int column, int k)
    {
        return group * 2 * static_cast<int64_t>(k) + 128 * static_cast<int64_t>(slice / kSlicesPerTile)
            + kColumnBytesPerTile * column + 16 * (slice % kSlicesPerTile);
    }

    // Word `word` (0 to 3) of a piece converts to kPairsPerWord half2 words;
    // part `part` holds the rows 2p and 2p + 1 of the slice, p = pair_index().
    LARKSPIRE_HD static constexpr int pair_index(int word, int part)
    {
        return word + 4 * part;
    }

    // Conversion parts whose activations a thread holds at a time: one (8 rows)
    // for 4-bit weights, whose four parts would need 32 rows of activations
    // per batch row live at once, both (16 rows) for 8-bit weights.
    static constexpr int kPartsPerStep = kFourBit ? 1 : kPairsPerWord;

    // The parts step * kPartsPerStep onwards of the conversion of word v.
    LARKSPIRE_HD static void convert_step(uint32_t v, int step, uint32_t (&out)[kPartsPerStep])
    {
        if constexpr (kFourBit)
        {
            out[0] = convert_int4_pair(v, step);
        }
        else
        {
            convert_int8_word(v, out);
        }
    }

    LARKSPIRE_HD static void convert(uint32_t v, uint32_t (&out)[kPairsPerWord])
    {
        if constexpr (kFourBit)
        {
            convert_int4_word(v, out);
        }
        else
        {
            convert_int8_word(v, out);
        }
    }
};

template <WeightOnlyQuantType WeightWidth, typename ScaleTag, typename ActivationTag, bool HasZeros, bool HasBias,
    bool HasInputScales, int ColumnGroupsPerBlock, int BatchRows, int ThreadsPerBlock>
struct GemvBlock
{
    using Format = WeightFormat<WeightWidth>;
    static constexpr int kGroupSize = ScaleTag::kGroupSize;
    static constexpr int kColumns = ColumnGroupsPerBlock * Format::kInterleave;
    static constexpr int kWarps = ThreadsPerBlock / 32;
    static constexpr int kOutputs = BatchRows * kColumns;
    static constexpr int kSharedBytes = 4 * kWarps * kOutputs; // one float per warp, row and column
    static constexpr int kPartsPerStep = Format::kPartsPerStep;

    static_assert(ThreadsPerBlock % 32 == 0, "whole warps only");
    static_assert(kWarps % ColumnGroupsPerBlock == 0, "the same number of warps for every column group");
    static_assert(kOutputs <= ThreadsPerBlock, "one thread per output finishes the block");
    static_assert(BatchRows >= 1 && BatchRows <= 4, "one to four activation rows");
    static_assert(kGroupSize > 0 || !HasZeros, "zero points come with group-wise scales");
    static_assert(kGroupSize % 64 == 0, "a group holds whole tiles");

    struct Args
    {
        const uint8_t* weight;
        const __half* scales;
        const __half* zeros;
        const __half* input;
        const __half* input_scales;
        const __half* bias;
        __half* output;
        int n;
        int k;
    };

    // Column group (in the block) of the warp of `thread`, its first slice and
    // the step between its slices.
    struct ThreadWork
    {
        int group;
        int first_slice;
        int slice_step;
    };

    LARKSPIRE_HD static constexpr ThreadWork work_of(int thread)
    {
        return ThreadWork{(thread / 32) % ColumnGroupsPerBlock, (thread / 32) / ColumnGroupsPerBlock * 32 + thread % 32,
            ThreadsPerBlock / ColumnGroupsPerBlock};
    }

    // The single-precision sums of thread `thread` of block `block` for the
    // columns of its group (work_of(thread).group), per activation row.
    LARKSPIRE_HD static void thread_sums(
        Args const& args, int block, int thread, float (&sums)[BatchRows][Format::kInterleave])
    {
        constexpr int kI = Format::kInterleave;
        ThreadWork const work = work_of(thread);
        int64_t const group = static_cast<int64_t>(block) * ColumnGroupsPerBlock + work.group;
        int64_t const first_column = group * kI;

        uint32_t acc[BatchRows][kI];
#pragma unroll
        for (int r = 0; r < BatchRows; ++r)
        {
#pragma unroll
            for (int c = 0; c < kI; ++c)
            {
                acc[r][c] = 0u;
            }
        }

        uint32_t scale[kI];
        uint32_t zero[kI];
#pragma unroll
        for (int c = 0; c < kI; ++c)
        {
            scale[c] = kGroupSize == 0 ? broadcast_half(load_half(args.scales, first_column + c)) : 0u;
            zero[c] = 0u;
        }

        int const slices = args.k / Format::kSliceRows;
#pragma unroll 1
        for (int slice = work.first_slice; slice < slices; slice += work.slice_step)
        {
            int const row0 = slice * Format::kSliceRows;

            if constexpr (kGroupSize > 0)
            {
                int64_t const scale_row = static_cast<int64_t>(row0 / kGroupSize) * args.n;
#pragma unroll
                for (int c = 0; c < kI; ++c)
                {
                    scale[c] = broadcast_half(load_half(args.scales, scale_row + first_column + c));
                    if constexpr (HasZeros)
                    {
                        zero[c] = broadcast_half(load_half(args.zeros, scale_row + first_column + c));
                    }
                }
            }

            Words4 piece[kI];
#pragma unroll
            for (int c = 0; c < kI; ++c)
            {
                piece[c] = load16(args.weight, Format::piece_offset(group, slice, c, args.k));
            }

            // The activations of kPartsPerStep parts at a time: part `part` of
            // every word of the pieces holds the weights of 8 consecutive rows
            // (one 16-byte load per activation row), pair pair_index(word, part)
            // = word + 4 * part of the slice.
#pragma unroll
            for (int step = 0; step < Format::kPairsPerWord / kPartsPerStep; ++step)
            {
                uint32_t act[BatchRows][kPartsPerStep][4];
#pragma unroll
                for (int r = 0; r < BatchRows; ++r)
                {
#pragma unroll
                    for (int s = 0; s < kPartsPerStep; ++s)
                    {
                        Words4 const words = load16(
                            args.input, static_cast<int64_t>(r) * args.k + row0 + 8 * (step * kPartsPerStep + s));
#pragma unroll
                        for (int w = 0; w < 4; ++w)
                        {
                            act[r][s][w] = words.w[w];
                        }
                    }
                }
                if constexpr (HasInputScales)
                {
#pragma unroll
                    for (int s = 0; s < kPartsPerStep; ++s)
                    {
                        Words4 const words = load16(args.input_scales, row0 + 8 * (step * kPartsPerStep + s));
#pragma unroll
                        for (int w = 0; w < 4; ++w)
                        {
#pragma unroll
                            for (int r = 0; r < BatchRows; ++r)
                            {
                                act[r][s][w] = hmul2(act[r][s][w], words.w[w]);
                            }
                        }
                    }
                }

#pragma unroll
                for (int c = 0; c < kI; ++c)
                {
#pragma unroll
                    for (int word = 0; word < 4; ++word)
                    {
                        uint32_t q[kPartsPerStep];
                        Format::convert_step(piece[c].w[word], step, q);
#pragma unroll
                        for (int s = 0; s < kPartsPerStep; ++s)
                        {
                            uint32_t const w = HasZeros ? hfma2(q[s], scale[c], zero[c]) : hmul2(q[s], scale[c]);
#pragma unroll
                            for (int r = 0; r < BatchRows; ++r)
                            {
                                acc[r][c] = hfma2(act[r][s][word], w, acc[r][c]);
                            }
                        }
                    }
                }
            }
        }

#pragma unroll
        for (int r = 0; r < BatchRows; ++r)
        {
#pragma unroll
            for (int c = 0; c < kI; ++c)
            {
                sums[r][c] = fadd(half_to_float(static_cast<uint16_t>(acc[r][c] & 0xFFFFu)),
                    half_to_float(static_cast<uint16_t>(acc[r][c] >> 16)));
            }
        }
    }

    // Sums across the 32 lanes of a warp: lane l adds lane l ^ o for o = 16, 8,
    // 4, 2, 1, so every lane ends with the warp's sum. Value is float on the
    // device and the lanes of a whole warp (WarpLanes) on the host.
    template <typename Value>
    LARKSPIRE_HD static void reduce_warp(Value (&sums)[BatchRows][Format::kInterleave])
    {
#pragma unroll
        for (int r = 0; r < BatchRows; ++r)
        {
#pragma unroll
            for (int c = 0; c < Format::kInterleave; ++c)
            {
#pragma unroll
                for (int offset = 16; offset > 0; offset /= 2)
                {
                    sums[r][c] = fadd(sums[r][c], shuffle_xor(kFullWarp, sums[r][c], offset));
                }
            }
        }
    }

    // Lane 0 of each warp stores its warp's reduced sums (for the columns of its
    // group) and zeros for the block's other columns; other lanes store nothing.
    LARKSPIRE_HD static void store_warp_sums(
        float* warp_sums, int thread, const float (&reduced)[BatchRows][Format::kInterleave])
    {
        if (thread % 32 != 0)
        {
            return;
        }
        int const warp = thread / 32;
        int const own = work_of(thread).group;
#pragma unroll
        for (int g = 0; g < ColumnGroupsPerBlock; ++g)
        {
#pragma unroll
            for (int r = 0; r < BatchRows; ++r)
            {
#pragma unroll
                for (int c = 0; c < Format::kInterleave; ++c)
                {
                    warp_sums[shared_index(warp, r, g * Format::kInterleave + c)] = g == own ? reduced[r][c] : 0.0f;
                }
            }
        }
    }

    // Index into the per-warp sums: warp_sums[warp * kOutputs + output],
    // output = row * kColumns + column.
    LARKSPIRE_HD static constexpr int shared_index(int warp, int row, int column)
    {
        return warp * kOutputs + row * kColumns + column;
    }

    // Thread `output` below kOutputs writes output `output` (row * kColumns +
    // column) of block `block` from the per-warp sums; the others write nothing.
    LARKSPIRE_HD static void finish(const float* warp_sums, Args const& args, int block, int output)
    {
        if (output >= kOutputs)
        {
            return;
        }
        int const row = output / kColumns;
        int const column = output % kColumns;
        float total = warp_sums[output];
#pragma unroll
        for (int w = 1; w < kWarps; ++w)
        {
            total = fadd(total, warp_sums[w * kOutputs + output]);
        }
        int64_t const n_index = static_cast<int64_t>(block) * kColumns + column;
        if constexpr (HasBias)
        {
            total = fadd(total, half_to_float(load_half(args.bias, n_index)));
        }
        store_half(
            args.output, static_cast<int64_t>(row) * args.n + n_index, float_to_half(ActivationTag::apply(total)));
    }
};

} // namespace larkspire::kernels::gemv
