// Candidate configurations, tile shapes, the split-K feasibility test and the
// wave-quantization heuristic of the mixed-type GEMM runner.

#include "cutlass_kernels/cutlass_heuristic.h"
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using marrow_test::failure_text;
using marrowcore::CutlassGemmConfig;
using marrowcore::CutlassTileConfig;
using marrowcore::SplitKMode;
using marrowcore::TileShape;

// Expected messages, compared character for character, spelling included. The three texts differ,
// so when an input breaks several rules at once the message shows which check came first.
constexpr char kInvalidTile[] = "[MC Error][get_grid_shape_for_config] Invalid config";
constexpr char kLengthMismatch[] = "[MC Error][estimate_best_config_from_occupancies] occpancies and candidate "
                                   "configs vectors must have equal length.";
constexpr char kNoConfig[] = "[MC Error] Heurisitc failed to find a valid config.";

// A configuration as (tile, split-K mode, split-K factor, stage count), so that
// comparisons print every field.
using Fields = std::tuple<int, int, int, int>;

// Casting both enumerations to int also keeps tile values without a shape comparable and
// printable.
Fields fields(CutlassGemmConfig const& c)
{
    return Fields{static_cast<int>(c.tile), static_cast<int>(c.split_k_mode), c.split_k_factor, c.stage_count};
}

// Keeps the list's order, so comparing two results also pins the order in which candidates are
// returned.
std::vector<Fields> fields(std::vector<CutlassGemmConfig> const& configs)
{
    std::vector<Fields> out;
    for (CutlassGemmConfig const& c : configs)
    {
        out.push_back(fields(c));
    }
    return out;
}

// Candidates as (tile value, stage count) with placeholder split-K fields.
std::vector<Fields> candidates_of(std::vector<std::pair<int, int>> const& tile_stages)
{
    std::vector<Fields> out;
    for (auto const& [tile, stages] : tile_stages)
    {
        // The comparison covers all four fields, so mode 0 and factor 1 have to be what
        // get_candidate_configs itself puts into the split-K fields.
        out.push_back(Fields{tile, 0, 1, stages});
    }
    return out;
}

CutlassGemmConfig config(int tile, int stages, SplitKMode mode = SplitKMode::Disabled, int factor = 1)
{
    // The cast accepts numbers the runner refuses, such as 0, 1 or 8, which the invalid-tile cases
    // rely on. With the default arguments the result is a configuration without splitting.
    return CutlassGemmConfig{static_cast<CutlassTileConfig>(tile), mode, factor, stages};
}

// Builds the short candidate lists of hand-made problems. The occupancies beside such a list must
// follow the same order, because the two are matched by index.
std::vector<CutlassGemmConfig> configs(std::vector<std::pair<int, int>> const& tile_stages)
{
    std::vector<CutlassGemmConfig> out;
    for (auto const& [tile, stages] : tile_stages)
    {
        out.push_back(config(tile, stages));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Tile shapes and candidate lists
// ---------------------------------------------------------------------------

TEST(TileShapes, EveryTileValue)
{
    struct Case
    {
        int tile;
        int m;
        int n;
    };
    // Tiles 4 and 5 share one shape, as do 6 and 7, so a shape alone does not identify a tile.
    for (Case const& c : {Case{2, 128, 128}, Case{3, 32, 128}, Case{4, 64, 128}, Case{5, 64, 128},
             Case{6, 128, 128}, Case{7, 128, 128}})
    {
        TileShape const shape = marrowcore::get_cta_shape_for_config(static_cast<CutlassTileConfig>(c.tile));
        EXPECT_EQ(shape.m, c.m) << "tile " << c.tile;
        EXPECT_EQ(shape.n, c.n) << "tile " << c.tile;
    }
    // The neighbours of the range 2 to 7 and the extremes of int must raise the error instead of
    // returning some shape.
    for (int const tile : {0, 1, 8, 100, -1, INT_MIN, INT_MAX})
    {
        EXPECT_EQ(failure_text([&] { marrowcore::get_cta_shape_for_config(static_cast<CutlassTileConfig>(tile)); }),
            kInvalidTile)
            << "tile " << tile;
    }
}

TEST(CandidateConfigs, PerArchitectureAndList)
{
    // Weight-only lists use tiles 3, 5 and 7, the others 3, 4 and 6, with the same heights of 32,
    // 64 and 128 rows. The order is by tile, then by rising stage count; the heuristic's occupancy
    // lists depend on it.
    std::vector<Fields> const weight_only_deep
        = candidates_of({{3, 2}, {3, 3}, {3, 4}, {5, 2}, {5, 3}, {5, 4}, {7, 2}, {7, 3}, {7, 4}});
    std::vector<Fields> const weight_only_two = candidates_of({{3, 2}, {5, 2}, {7, 2}});
    // The solo list is tile 2 alone. It takes precedence over weight_only, which is why both
    // settings expect this same list at version 80.
    std::vector<Fields> const solo_deep = candidates_of({{2, 2}, {2, 3}, {2, 4}});

    struct Case
    {
        int sm_version;
        bool weight_only;
        bool solo_tile_only;
        std::vector<Fields> expected;
    };
    // The pair 79 and 80 pins the threshold: below 80 a tile has two stages only, from 80 on it
    // has two, three and four. Version 0 takes the short list too instead of failing.
    std::vector<Case> const cases = {
        {80, true, false, weight_only_deep},
        {86, true, false, weight_only_deep},
        {89, true, false, weight_only_deep},
        {90, true, false, weight_only_deep}, // no upper bound here: the dispatch refuses 9.0
        {120, true, false, weight_only_deep},
        {79, true, false, weight_only_two},
        {75, true, false, weight_only_two},
        {70, true, false, weight_only_two},
        {0, true, false, weight_only_two},
        {80, false, false, candidates_of({{3, 2}, {3, 3}, {3, 4}, {4, 2}, {4, 3}, {4, 4}, {6, 2}, {6, 3}, {6, 4}})},
        {75, false, false, candidates_of({{3, 2}, {4, 2}, {6, 2}})},
        {80, true, true, solo_deep},
        {80, false, true, solo_deep},
        {75, true, true, candidates_of({{2, 2}})},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(fields(marrowcore::get_candidate_configs(c.sm_version, c.weight_only, c.solo_tile_only)),
            c.expected)
            << "sm " << c.sm_version << " weight_only " << c.weight_only << " solo " << c.solo_tile_only;
    }
}

// ---------------------------------------------------------------------------
// Split-K feasibility
// ---------------------------------------------------------------------------

TEST(SplitKFactor, KRulesAndWorkspace)
{
    TileShape const t32{32, 128};
    TileShape const t128{128, 128};
    // Each case changes few inputs so that one rule decides. A weight-only problem needs K to be a
    // multiple of the 64-deep K tile, the factor to divide K, and each slice to be a multiple of
    // 64 again: K 192 accepts factor 3 (slices of 64) but not 2 (slices of 96), and K 4000 fails
    // even unsplit, since 4000 / 64 = 62.5. Without weight_only these K rules drop out.
    struct Case
    {
        char const* what;
        int64_t m, n, k;
        TileShape tile;
        int factor;
        // Available bytes. A factor above 1 needs four bytes per output tile, with partial tiles
        // rounded up: 257 x 129 in 128 x 128 tiles is 3 x 2 tiles, so 24 bytes pass and 23 do not.
        // The need does not grow with the factor.
        size_t workspace;
        bool weight_only;
        bool accepted;
    };
    // 16 x 4096 with the 32 x 128 tile: 1 x 32 output tiles, 128 bytes of semaphores.
    std::vector<Case> const cases = {
        {"factor 1 needs no workspace", 16, 4096, 4096, t32, 1, 0, true, true},
        {"factor 2, no workspace", 16, 4096, 4096, t32, 2, 0, true, false},
        {"factor 2, one byte short", 16, 4096, 4096, t32, 2, 127, true, false},
        {"factor 2, exact workspace", 16, 4096, 4096, t32, 2, 128, true, true},
        {"factor 3 does not divide k", 16, 4096, 4096, t32, 3, 1 << 20, true, false},
        {"factor 4, slices of 1024", 16, 4096, 4096, t32, 4, 128, true, true},
        {"factor 64, slices of one K tile", 16, 4096, 4096, t32, 64, 128, true, true},
        {"factor 128, slices below one K tile", 16, 4096, 4096, t32, 128, 128, true, false},
        {"k 4000, factor 1", 16, 4096, 4000, t32, 1, 1 << 20, true, false},
        {"k 4000, factor 2", 16, 4096, 4000, t32, 2, 1 << 20, true, false},
        {"k 192, factor 1", 16, 4096, 192, t32, 1, 0, true, true},
        {"k 192, factor 2: slices of 96", 16, 4096, 192, t32, 2, 1 << 20, true, false},
        {"k 192, factor 3: slices of 64", 16, 4096, 192, t32, 3, 128, true, true},
        {"k 192, factor 3, workspace short", 16, 4096, 192, t32, 3, 127, true, false},
        {"not weight-only: k 100, factor 1", 16, 4096, 100, t32, 1, 0, false, true},
        {"not weight-only: k 100, factor 3", 16, 4096, 100, t32, 3, 128, false, true},
        {"partial tiles round up: 3 x 2 tiles", 257, 129, 4096, t128, 2, 23, true, false},
        {"partial tiles round up: 3 x 2 tiles, enough", 257, 129, 4096, t128, 2, 24, true, true},
        {"m 0 needs no workspace", 0, 4096, 4096, t32, 2, 0, true, true},
        {"m 0, k rules still apply", 0, 4096, 4000, t32, 2, 0, true, false},
        // 2^20 x 2^12 tiles: 2^34 bytes, beyond 32 bits.
        {"workspace counted in 64 bits, short", int64_t{1} << 25, int64_t{1} << 19, 4096, t32, 2,
            (size_t{1} << 34) - 1, true, false},
        {"workspace counted in 64 bits, enough", int64_t{1} << 25, int64_t{1} << 19, 4096, t32, 2, size_t{1} << 34,
            true, true},
        // Inputs that would otherwise divide by zero.
        {"factor 0", 16, 4096, 4096, t32, 0, 1 << 20, true, false},
        {"factor 0, not weight-only", 16, 4096, 4096, t32, 0, 1 << 20, false, false},
        {"factor -1", 16, 4096, 4096, t32, -1, 1 << 20, true, false},
        {"tile m 0", 16, 4096, 4096, TileShape{0, 128}, 2, 1 << 20, true, false},
        {"tile n 0", 16, 4096, 4096, TileShape{32, 0}, 2, 1 << 20, true, false},
        {"tile m 0, factor 1", 16, 4096, 4096, TileShape{0, 128}, 1, 1 << 20, true, false},
        {"tile m negative", 16, 4096, 4096, TileShape{-32, 128}, 2, 1 << 20, true, false},
    };
    for (Case const& c : cases)
    {
        EXPECT_EQ(marrowcore::is_valid_split_k_factor(
                      c.m, c.n, c.k, c.tile, c.factor, c.workspace, c.weight_only),
            c.accepted)
            << c.what;
    }
}

// ---------------------------------------------------------------------------
// The heuristic
// ---------------------------------------------------------------------------

struct Problem
{
    // Matched by index with occupancies, so a test that changes the length of one must change the
    // other unless it wants the length error.
    std::vector<CutlassGemmConfig> candidates;
    std::vector<int> occupancies;
    // The braced problems below list values in this order, so fields may only be appended; the
    // defaults after sm_count cover what most of them leave out.
    int64_t m, n, k;
    size_t workspace_size;
    int sm_count;
    int64_t expert_count = 1;
    // The largest split factor to try. The result may use a smaller one, since the K rules, the
    // workspace and a wide N each restrict it further.
    int max_split_k = 7;
    int weight_only = 1;
};

// The argument order differs from the field order: expert_count and max_split_k come before the
// workspace and the multiprocessor count. Several of these are integers that convert silently, so
// a swap would still compile.
CutlassGemmConfig estimate(Problem const& p)
{
    return marrowcore::estimate_best_config_from_occupancies(p.candidates, p.occupancies, p.m, p.n, p.k,
        p.expert_count, p.max_split_k, p.workspace_size, p.sm_count, p.weight_only);
}

// These namespace-scope objects are initialised in the order they are defined, and the example
// problems copy them, so they have to stay above the examples.
std::vector<CutlassGemmConfig> const kSm80 = marrowcore::get_candidate_configs(80, true, false);
std::vector<CutlassGemmConfig> const kSm75 = marrowcore::get_candidate_configs(75, true, false);
// Blocks per multiprocessor for the nine kSm80 candidates in order: 4, 3, 2 for tile 3 with two,
// three and four stages, then 3, 2, 1 for tile 5 and 2, 1, 1 for tile 7.
std::vector<int> const kSm80Occupancies = {4, 3, 2, 3, 2, 1, 2, 1, 1};

// Small M, 108 multiprocessors: the deepest pipeline of the 32-row tile, the
// taller tiles skipped once 32 rows cover M.
Problem const kExample1{kSm80, kSm80Occupancies, 16, 4096, 4096, 0, 108};
// Splitting K fills the single wave: factor 4 with a workspace of 10000 bytes.
Problem const kExample2{kSm75, {4, 2, 1}, 16, 1024, 4096, 10000, 108};
// Several waves: the 64-row tile with four stages ties the 32-row one and wins
// as the taller tile.
Problem const kExample3{kSm80, kSm80Occupancies, 1024, 4096, 4096, 0, 108};
// Fewer waves within 0.1, then a tie won by the taller tile.
Problem const kExample4{kSm75, {2, 3, 3}, 64, 8192, 4096, 0, 40};

// A wave holds occupancy x multiprocessors blocks, and the score is the number of waves rounded up
// minus the exact number, so it measures the idle part of the last wave and lower is better. The
// expected results follow from this score, the preference for fewer waves and the tie rules.
TEST(Heuristic, WorkedExamples)
{
    // 32 blocks in waves of 432, 324 and 216 score 0.926, 0.901 and 0.852, so four stages win. A
    // workspace of 0 rules out splitting.
    EXPECT_EQ(fields(estimate(kExample1)), fields(config(3, 4)));
    // 8 output tiles in a wave of 432 score 0.981 unsplit, 0.963 for factor 2 and 0.926 for factor
    // 4. Factors 3, 5, 6 and 7 do not divide 4096.
    EXPECT_EQ(fields(estimate(kExample2)), fields(config(3, 2, SplitKMode::Serial, 4)));
    // 1024 blocks in waves of 216 and 512 in waves of 108 are both 4.74 waves, score 0.259. The
    // 64-row tile with two stages needs only 2 waves but scores 0.420, outside the 0.1 margin.
    EXPECT_EQ(fields(estimate(kExample3)), fields(config(5, 4)));
    // 128 blocks in waves of 80 take 2 waves and score 0.4. The 64-row tile needs 64 blocks in a
    // wave of 120, one wave scoring 0.467, close enough to win; the 128-row tile ties with it.
    EXPECT_EQ(fields(estimate(kExample4)), fields(config(7, 2)));
}

TEST(Heuristic, FurtherEdges)
{
    // Takes the problem by value, so the shared examples stay unchanged and each case starts from
    // a fresh copy.
    auto with = [](Problem p, auto&& change)
    {
        change(p);
        return p;
    };

    // 16 x n with the 32-row tile on 108 multiprocessors: 216 output tiles fill
    // half a wave, two K slices fill it.
    Problem const split_wins{kSm75, {4, 2, 1}, 16, 27647, 4096, 10000, 108};

    // Gives every candidate a split mode and factor that must not influence the choice: the cases
    // using this list expect the same result as with the plain one.
    std::vector<CutlassGemmConfig> sm80_with_split_fields = kSm80;
    for (CutlassGemmConfig& c : sm80_with_split_fields)
    {
        c.split_k_mode = SplitKMode::Serial;
        c.split_k_factor = 5;
    }
    std::vector<CutlassGemmConfig> sm80_then_invalid = kSm80;
    sm80_then_invalid.push_back(config(8, 2));
    std::vector<int> sm80_then_invalid_occupancies = kSm80Occupancies;
    // The extra occupancy keeps both lists at ten entries. Without it the length check would fire
    // before the invalid tile is looked at.
    sm80_then_invalid_occupancies.push_back(4);

    struct Case
    {
        char const* what;
        Problem problem;
        // Cases that expect an error leave this empty in braces, and it is then not compared.
        CutlassGemmConfig expected; // when `error` is empty
        std::string error = {};
    };
    // For the limit on splitting, n 27647 and 27648 both make 216 output tiles, half of a wave of
    // 432. Below the limit factor 2 fills the wave and scores 0; at 256 x 108 = 27648 only factor
    // 1 remains and the score stays at 0.5. In the tie on splitting, 8 tiles fill a wave of 8
    // unsplit, while three stages with waves of 16 need factor 2 for the same score of 0, so the
    // shallower, unsplit candidate wins.
    std::vector<Case> const cases = {
        {"n one below 256 x sm_count: split limit 7", split_wins, config(3, 2, SplitKMode::Serial, 2)},
        {"n at 256 x sm_count: split limit 1", with(split_wins, [](Problem& p) { p.n = 27648; }), config(3, 2)},
        {"n at 256 x sm_count, any workspace",
            with(split_wins,
                [](Problem& p)
                {
                    p.n = 27648;
                    // Ample workspace shows that the width of N, not missing memory, holds the
                    // factor at 1.
                    p.workspace_size = size_t{1} << 40;
                }),
            config(3, 2)},
        {"every occupancy 0", with(kExample1, [](Problem& p) { p.occupancies.assign(9, 0); }), {}, kNoConfig},
        {"no candidates", with(kExample1, [](Problem& p) { p.candidates.clear(), p.occupancies.clear(); }), {},
            kNoConfig},
        {"max_split_k 0", with(kExample1, [](Problem& p) { p.max_split_k = 0; }), {}, kNoConfig},
        {"max_split_k -1", with(kExample2, [](Problem& p) { p.max_split_k = -1; }), {}, kNoConfig},
        {"k 4000: every factor refused", with(kExample1, [](Problem& p) { p.k = 4000; }), {}, kNoConfig},
        {"k 4000 with a workspace", with(kExample2, [](Problem& p) { p.k = 4000; }), {}, kNoConfig},
        {"k 4000 not weight-only", with(kExample1, [](Problem& p) { p.k = 4000, p.weight_only = 0; }),
            config(3, 4)},
        {"8 occupancies for 9 candidates",
            with(kExample1, [](Problem& p) { p.occupancies.pop_back(); }), {}, kLengthMismatch},
        {"length checked before every other rule",
            with(kExample1,
                [](Problem& p)
                {
                    // Ten candidates now face nine occupancies, and the tile, K, the split limit
                    // and the multiprocessor count are bad as well. Only the length message may
                    // appear.
                    p.candidates.push_back(config(0, 2));
                    p.k = 4000;
                    p.max_split_k = 0;
                    p.sm_count = 0;
                }),
            {}, kLengthMismatch},
        {"length checked before the empty list",
            with(kExample1, [](Problem& p) { p.candidates.clear(), p.occupancies.assign(1, 4); }), {},
            kLengthMismatch},
        {"expert_count 0", with(kExample1, [](Problem& p) { p.expert_count = 0; }), config(3, 4)},
        {"expert_count -7", with(kExample2, [](Problem& p) { p.expert_count = -7; }),
            config(3, 2, SplitKMode::Serial, 4)},
        {"expert_count 2^40", with(kExample3, [](Problem& p) { p.expert_count = int64_t{1} << 40; }), config(5, 4)},
        {"candidate split fields ignored",
            with(kExample1, [&](Problem& p) { p.candidates = sm80_with_split_fields; }), config(3, 4)},
        {"candidate split fields ignored, several waves",
            with(kExample3, [&](Problem& p) { p.candidates = sm80_with_split_fields; }), config(5, 4)},
        {"invalid tile with occupancy 0",
            with(kExample2,
                [](Problem& p)
                {
                    p.candidates.push_back(config(1, 2));
                    // An occupancy of 0 would skip a candidate, but the tile must be validated
                    // before that, so the error still surfaces.
                    p.occupancies.push_back(0);
                }),
            {}, kInvalidTile},
        {"invalid tile the small-tile rule would skip",
            with(kExample1,
                [&](Problem& p)
                {
                    // M is 16, so the 32-row tile already covers it and later tiles are normally
                    // passed over; the bad tile at the end of the list must raise all the same.
                    p.candidates = sm80_then_invalid;
                    p.occupancies = sm80_then_invalid_occupancies;
                }),
            {}, kInvalidTile},
        {"invalid tile first", with(kExample2, [](Problem& p) { p.candidates[0] = config(0, 2); }), {}, kInvalidTile},
        // Blocks per wave that are not positive skip a candidate.
        {"sm_count 0", with(kExample1, [](Problem& p) { p.sm_count = 0; }), {}, kNoConfig},
        {"sm_count negative", with(kExample1, [](Problem& p) { p.sm_count = -108; }), {}, kNoConfig},
        {"a negative occupancy is skipped", with(kExample1, [](Problem& p) { p.occupancies[0] = -4; }),
            config(3, 4)},
        {"every occupancy negative", with(kExample2, [](Problem& p) { p.occupancies = {-4, -2, -1}; }), {},
            kNoConfig},
        // The 0.1 margin of fewer waves. 64 rows on 100 multiprocessors, one
        // block of each tile per multiprocessor: 218 blocks of 32 rows (3 waves,
        // score 0.82) against 109 of 64 rows (2 waves, 0.91), then 222 (0.78)
        // against 111 (0.89).
        {"fewer waves, 0.09 worse: taken",
            Problem{configs({{3, 2}, {5, 2}}), {1, 1}, 64, 109 * 128, 4096, 0, 100}, config(5, 2)},
        {"fewer waves, 0.11 worse: kept",
            Problem{configs({{3, 2}, {5, 2}}), {1, 1}, 64, 111 * 128, 4096, 0, 100}, config(3, 2)},
        {"fewer waves but more than 0.1 worse: kept",
            Problem{configs({{3, 2}, {5, 2}}), {2, 3}, 193, 128, 4096, 0, 1}, config(3, 2)},
        // 32 blocks in one wave of 324 (score 0.901) or of 432 (0.926).
        {"as many waves and a worse score: kept",
            Problem{configs({{3, 2}, {3, 3}}), {3, 4}, 16, 4096, 4096, 0, 108}, config(3, 2)},
        // Ties: equal scores go to a deeper pipeline, less splitting, a taller tile.
        {"tie: deeper pipeline",
            with(kExample1, [](Problem& p) { p.occupancies = {2, 2, 2, 0, 0, 0, 0, 0, 0}; }), config(3, 4)},
        {"tie: less splitting",
            Problem{configs({{3, 3}, {3, 2}}), {2, 1}, 16, 1024, 4096, 1 << 20, 8}, config(3, 2)},
        {"no tie: more splitting at the same score",
            Problem{configs({{3, 3}}), {2}, 16, 1024, 4096, 1 << 20, 8}, config(3, 3, SplitKMode::Serial, 2)},
        {"no tie: the same split, a shallower pipeline",
            Problem{configs({{3, 4}, {3, 2}}), {2, 2}, 16, 4096, 4096, 0, 108}, config(3, 4)},
        // Any limit: the factors above k / 64 leave slices shorter than one K
        // tile. Here 8 blocks per factor in waves of 432: factor 32 fills 256
        // (score 0.407), 64 spills into a second wave.
        {"max_split_k the largest int", with(kExample2, [](Problem& p) { p.max_split_k = INT_MAX; }),
            config(3, 2, SplitKMode::Serial, 32)},
        {"max_split_k the largest int, not weight-only, no workspace",
            with(kExample1,
                [](Problem& p)
                {
                    p.max_split_k = INT_MAX;
                    // Dropping the K rules leaves the workspace of 0 as the only thing that
                    // refuses factors above 1, so the unsplit result of the first example has to
                    // come back.
                    p.weight_only = 0;
                }),
            config(3, 4)},
        // 2^26 output tiles in waves of 432: factor 32 makes 2^31 blocks, exactly
        // 4971027 waves (score 0, where factor 8 scores 0.25).
        {"blocks beyond 32 bits",
            Problem{configs({{3, 2}}), {4}, INT_MAX, 128, 4096, size_t{1} << 28, 108, 1, 32},
            config(3, 2, SplitKMode::Serial, 32)},
    };
    // An empty error text selects the branch that expects a configuration; otherwise only the
    // message is compared.
    for (Case const& c : cases)
    {
        if (c.error.empty())
        {
            CutlassGemmConfig result{};
            // The call runs inside failure_text, so an unexpected exception is reported with its
            // text and the remaining cases still run. The result then keeps its zero fields and
            // the next comparison fails too.
            EXPECT_EQ(failure_text([&] { result = estimate(c.problem); }), "<no exception>") << c.what;
            EXPECT_EQ(fields(result), fields(c.expected)) << c.what;
        }
        else
        {
            EXPECT_EQ(failure_text([&] { estimate(c.problem); }), c.error) << c.what;
        }
    }
}

} // namespace
