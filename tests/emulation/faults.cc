/*
 * Maps the text of an environment variable to a Fault through a static table of exact,
 * case-sensitive names; a new enumerator needs a row in that table before the environment can
 * select it.
 */
#include "faults.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace marrow_emulation {

Fault fault()
{
    struct Named
    {
        char const* name;
        Fault fault;
    };
    static Named const names[] = {
        {"bias_dropped", Fault::BiasDropped},
        {"k_slice_lost", Fault::KSliceLost},
        {"output_shifted", Fault::OutputShifted},
        {"band_written", Fault::BandWritten},
        {"activation_swapped", Fault::ActivationSwapped},
        {"binary_swapped", Fault::BinarySwapped},
        {"scale_ignored", Fault::ScaleIgnored},
        {"gemv_last_row_unwritten", Fault::GemvLastRowUnwritten},
        {"split_k_unrounded", Fault::SplitKUnrounded},
    };
    char const* const text = std::getenv("MARROW_EMULATION_FAULT");
    // A variable set to the empty string counts as unset, so a script can clear the fault without
    // removing it.
    if (text == nullptr || *text == '\0')
    {
        return Fault::None;
    }
    for (Named const& n : names)
    {
        if (std::strcmp(text, n.name) == 0)
        {
            return n.fault;
        }
    }
    std::fprintf(stderr, "MARROW_EMULATION_FAULT=%s names no fault of the emulations\n", text);
    std::abort();
}

} // namespace marrow_emulation
