#include "cutlass_kernels/cutlass_heuristic.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

namespace marrowcore {

namespace {

// The threadblock K extent of every mixed-type tile.
constexpr int64_t kTileK = 64;

// ceil(extent / tile), taken as an int.
int tiles_along(int64_t extent, int32_t tile)
{
    return static_cast<int>((extent + tile - 1) / tile);
}

// x * y as a 32-bit int, wrapping instead of overflowing.
int wrapping_product(int x, int y)
{
    return static_cast<int>(static_cast<uint32_t>(x) * static_cast<uint32_t>(y));
}

// A factor up to `limit` above which is_valid_split_k_factor refuses every
// factor for this tile, so that the heuristic may stop there whatever limit its
// caller gives.
int64_t last_valid_factor(int64_t limit, int64_t m, int64_t n, int64_t k, TileShape tile_shape,
    size_t workspace_size, bool weight_only)
{
    // Weight-only slices hold whole K tiles: unless k is 0, a factor above
    // |k| / 64 leaves slices of none.
    if (weight_only && k != 0)
    {
        uint64_t const magnitude = k < 0 ? 0 - static_cast<uint64_t>(k) : static_cast<uint64_t>(k);
        limit = std::min(limit, static_cast<int64_t>(magnitude / kTileK));
    }
    // Every factor above 1 needs the same semaphores.
    if (limit > 1 && !is_valid_split_k_factor(m, n, k, tile_shape, 2, workspace_size, false))
    {
        limit = 1;
    }
    return limit;
}

} // namespace

TileShape get_cta_shape_for_config(CutlassTileConfig tile_config)
{
    switch (tile_config)
    {
    case CutlassTileConfig::Cta32x128x64Warp32x32x64: return TileShape{32, 128};
    case CutlassTileConfig::Cta64x128NonMixed:
    case CutlassTileConfig::Cta64x128x64Warp64x32x64: return TileShape{64, 128};
    case CutlassTileConfig::Cta128x128Solo:
    case CutlassTileConfig::Cta128x128NonMixed:
    case CutlassTileConfig::Cta128x128x64Warp128x32x64: return TileShape{128, 128};
    default: throw std::runtime_error("[MC Error][get_grid_shape_for_config] Invalid config");
    }
}

std::vector<CutlassTileConfig> get_candidate_tiles(bool weight_only, bool solo_tile_only)
{
    if (solo_tile_only)
    {
        return {CutlassTileConfig::Cta128x128Solo};
    }
    if (weight_only)
    {
        return {CutlassTileConfig::Cta32x128x64Warp32x32x64, CutlassTileConfig::Cta64x128x64Warp64x32x64,
            CutlassTileConfig::Cta128x128x64Warp128x32x64};
    }
    return {CutlassTileConfig::Cta32x128x64Warp32x32x64, CutlassTileConfig::Cta64x128NonMixed,
        CutlassTileConfig::Cta128x128NonMixed};
}

std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool weight_only, bool solo_tile_only)
{
    std::vector<CutlassTileConfig> const tiles = get_candidate_tiles(weight_only, solo_tile_only);
    int const max_stages = sm_version >= 80 ? 4 : 2;

    std::vector<CutlassGemmConfig> candidates;
    for (CutlassTileConfig const tile : tiles)
    {
        for (int stages = 2; stages <= max_stages; ++stages)
        {
            candidates.push_back(CutlassGemmConfig{tile, SplitKMode::Disabled, 1, stages});
        }
    }
    return candidates;
}

bool is_valid_split_k_factor(int64_t m, int64_t n, int64_t k, TileShape tile_shape, int split_k_factor,
    size_t workspace_size, bool weight_only)
{
    if (split_k_factor < 1 || tile_shape.m < 1 || tile_shape.n < 1)
    {
        return false;
    }

    if (weight_only)
    {
        if (k % kTileK != 0 || k % split_k_factor != 0 || (k / split_k_factor) % kTileK != 0)
        {
            return false;
        }
    }

    if (split_k_factor == 1)
    {
        return true;
    }

    // One 32-bit semaphore per output tile.
    int const tiles_m = tiles_along(m, tile_shape.m);
    int const tiles_n = tiles_along(n, tile_shape.n);
    int64_t const required_bytes = 4 * (static_cast<int64_t>(tiles_m) * tiles_n);
    return workspace_size >= static_cast<size_t>(required_bytes);
}

CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidates,
    const std::vector<int>& occupancies, int64_t m, int64_t n, int64_t k, int64_t /*expert_count*/,
    int max_split_k, size_t workspace_size, int sm_count, int weight_only)
{
    if (occupancies.size() != candidates.size())
    {
        throw std::runtime_error(
            "[MC Error][estimate_best_config_from_occupancies] occpancies and candidate configs vectors must "
            "have equal length.");
    }
    static char const* const kNoConfig = "[MC Error] Heurisitc failed to find a valid config.";

    // At least 256 output columns per multiprocessor: never split K.
    int const no_split_columns = wrapping_product(sm_count, 256);
    int const split_limit = n >= no_split_columns ? 1 : max_split_k;

    if (candidates.empty())
    {
        throw std::runtime_error(kNoConfig);
    }

    CutlassGemmConfig best{CutlassTileConfig::SetByHeuristic, SplitKMode::Disabled, -1, -1};
    float best_score = 1.0f;
    int64_t best_waves = INT_MAX;
    int best_tile_m = 0;

    for (size_t i = 0; i < candidates.size(); ++i)
    {
        CutlassGemmConfig const& candidate = candidates[i];
        TileShape const tile_shape = get_cta_shape_for_config(candidate.tile);

        // Occupancy 0: the kernel cannot be resident. A multiprocessor count or
        // occupancy that leaves no positive wave would make every score meaningless.
        int const blocks_per_wave = wrapping_product(occupancies[i], sm_count);
        if (blocks_per_wave <= 0)
        {
            continue;
        }

        // Once the choice's tile covers every row, taller tiles are not tried.
        if (best.tile != CutlassTileConfig::SetByHeuristic && best_tile_m > m && tile_shape.m > best_tile_m)
        {
            continue;
        }

        int const output_tiles = wrapping_product(tiles_along(m, tile_shape.m), tiles_along(n, tile_shape.n));

        // Blocks and waves are counted in 64 bits: no factor up to the largest
        // int overflows them.
        int64_t const last_factor
            = last_valid_factor(split_limit, m, n, k, tile_shape, workspace_size, weight_only != 0);
        for (int64_t factor = 1; factor <= last_factor; ++factor)
        {
            if (!is_valid_split_k_factor(
                    m, n, k, tile_shape, static_cast<int>(factor), workspace_size, weight_only != 0))
            {
                continue;
            }

            int64_t const blocks = output_tiles * factor;
            int64_t const waves = (blocks + blocks_per_wave - 1) / blocks_per_wave;
            float const fractional_waves = static_cast<float>(blocks) / static_cast<float>(blocks_per_wave);
            float const score = static_cast<float>(waves) - fractional_waves;

            bool take = score < best_score || (waves < best_waves && score < best_score + 0.1f);
            if (!take && score == best_score)
            {
                // A tie goes to less splitting, a deeper pipeline or a taller tile.
                take = best.split_k_factor > factor || candidate.stage_count > best.stage_count
                    || tile_shape.m > best_tile_m;
            }
            if (take)
            {
                best = CutlassGemmConfig{candidate.tile, factor > 1 ? SplitKMode::Serial : SplitKMode::Disabled,
                    static_cast<int>(factor), candidate.stage_count};
                best_score = score;
                best_waves = waves;
                best_tile_m = tile_shape.m;
            }
        }
    }

    if (best.tile == CutlassTileConfig::SetByHeuristic)
    {
        throw std::runtime_error(kNoConfig);
    }
    return best;
}

} // namespace marrowcore
