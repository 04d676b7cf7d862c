#pragma once

// Deliberately wrong emulations, to show that the GPU tests catch each fault:
// MARROW_EMULATION_FAULT in the environment names one; unset, every emulation
// behaves as a correct kernel.

#include <cstdint>
#include <string>

namespace marrow_emulation {

enum class Fault
{
    None,
    BiasDropped,          // "bias_dropped": the bias (plain: slice 0's source; residual: the vector) reads as zero
    KSliceLost,           // "k_slice_lost": in a launch of several K slices, slice 1 does nothing
    OutputShifted,        // "output_shifted": every output is written one column to the right
    BandWritten,          // "band_written": one value is also written right after the output
    ActivationSwapped,    // "activation_swapped": each activation replaced by another
    BinarySwapped,        // "binary_swapped": the residual's plus and multiply exchanged
    ScaleIgnored,         // "scale_ignored": the scale of column 5 reads as one
    GemvLastRowUnwritten, // "gemv_last_row_unwritten": a GEMV block stores no output of its last row
    SplitKUnrounded,      // "split_k_unrounded": a K slice adds the float partial of the slices before it
};

// The fault MARROW_EMULATION_FAULT names (read on every call); an unknown name
// is reported on standard error and aborts.
Fault fault();

// The column whose scale ScaleIgnored drops.
constexpr int kIgnoredScaleColumn = 5;

// The fault BandWritten: one value stored right after an output of `rows` x
// `columns` elements, rows `ld` apart, through its span.
template <typename Span>
void write_band(Span const& output, int64_t rows, int64_t columns, int64_t ld)
{
    if (fault() == Fault::BandWritten && rows > 0 && columns > 0)
    {
        output.store((rows - 1) * ld + columns, typename Span::Value{});
    }
}

} // namespace marrow_emulation
