#pragma once

// Candidate configurations of the mixed-type GEMM and the wave-quantization
// heuristic that picks one of them from the candidates' measured occupancies.
// Host only: nothing here keeps state, logs or touches a GPU.

#include "cutlass_extensions/gemm_configs.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marrowcore {

// Extent of a threadblock tile in M (rows) and N (columns).
struct TileShape
{
    int32_t m;
    int32_t n;
};

// The tile extent of a tile value 2 to 7; every other value throws
// "[MC Error][get_grid_shape_for_config] Invalid config".
TileShape get_cta_shape_for_config(CutlassTileConfig tile_config);

// The tiles to try, in the order the heuristic visits them (ties go to the
// earlier one): the solo tile alone when `solo_tile_only`, else the weight-only
// or the non-weight-only list.
std::vector<CutlassTileConfig> get_candidate_tiles(bool weight_only, bool solo_tile_only);

// One candidate per tile and stage count, a tile's candidates together with the
// stage counts ascending from 2 up to 4 (`sm_version` 80 or more) or 2 (below).
// Split-K fields are placeholders: Disabled, factor 1.
std::vector<CutlassGemmConfig> get_candidate_configs(int sm_version, bool weight_only, bool solo_tile_only);

// Whether a GEMM of m x n x k may be split into `split_k_factor` K slices with
// this tile: with `weight_only` every slice must be a whole number of 64-row K
// tiles (also for factor 1), and a factor above 1 needs 4 bytes of workspace per
// output tile. A factor or a tile extent below 1 is refused.
bool is_valid_split_k_factor(int64_t m, int64_t n, int64_t k, TileShape tile_shape, int split_k_factor,
    size_t workspace_size, bool weight_only);

// Picks the candidate tile and stage count and the split-K factor (1 up to
// `max_split_k`; 1 only when n >= 256 * sm_count) whose last wave is fullest,
// preferring fewer waves within 0.1 of the best score. `occupancies[i]` is the
// blocks per multiprocessor of `candidates[i]`; a candidate whose blocks per wave
// (occupancy * sm_count) is not positive is never taken. Of a candidate only the
// tile and stage count are read; `expert_count` is not read. Throws when the
// vectors differ in length or no candidate can be taken.
CutlassGemmConfig estimate_best_config_from_occupancies(const std::vector<CutlassGemmConfig>& candidates,
    const std::vector<int>& occupancies, int64_t m, int64_t n, int64_t k, int64_t expert_count, int max_split_k,
    size_t workspace_size, int sm_count, int weight_only);

} // namespace marrowcore
