#pragma once

// Configuration of one mixed-type GEMM: threadblock tile, split-K and pipeline
// depth. The runner builds candidates of these and each launcher reads the
// split-K factor of the one it is given.

#include <cstdint>

namespace marrowcore {

// Threadblock tile choice. The mixed-type GEMM runs only the three tiles with an
// explicit K of 64 (values 3, 5 and 7).
enum class CutlassTileConfig : int32_t
{
    Undefined = 0,
    // Marks a configuration whose tile the heuristic has not chosen yet.
    SetByHeuristic = 1,
    Cta128x128Solo = 2,
    Cta32x128x64Warp32x32x64 = 3,
    Cta64x128NonMixed = 4,
    Cta64x128x64Warp64x32x64 = 5,
    Cta128x128NonMixed = 6,
    Cta128x128x64Warp128x32x64 = 7
};

enum class SplitKMode : int32_t
{
    Disabled = 0,
    Serial = 1
};

// Four 32-bit integers in this order; a configuration not yet chosen is
// {SetByHeuristic, Disabled, -1, -1}.
struct CutlassGemmConfig
{
    CutlassTileConfig tile = CutlassTileConfig::SetByHeuristic;
    SplitKMode split_k_mode = SplitKMode::Disabled;
    int32_t split_k_factor = -1;
    int32_t stage_count = -1;
};

static_assert(sizeof(CutlassGemmConfig) == 16, "four 32-bit fields");

} // namespace marrowcore
