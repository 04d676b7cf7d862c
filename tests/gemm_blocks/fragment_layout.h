#pragma once

// Where the warp-level multiply's accumulators lie in the warp tile: the tile of
// 16 x 8 instruction tiles is held as tile (m, n) = accumulators 4 (m + n Mi) ..
// 4 (m + n Mi) + 3 of every lane (Mi = rows of instruction tiles); element e of
// lane l is row 16 m + l / 4 + 8 (e / 2), column 8 n + 2 (l % 4) + e % 2.

#include "cutlass/matrix_coord.h"

namespace gemm_blocks_test {

inline cutlass::MatrixCoord accumulator_coord(int lane, int index, int instruction_rows)
{
    int const tile = index / 4;
    int const e = index % 4;
    int const m = tile % instruction_rows;
    int const n = tile / instruction_rows;
    return cutlass::MatrixCoord(16 * m + lane / 4 + 8 * (e / 2), 8 * n + 2 * (lane % 4) + e % 2);
}

} // namespace gemm_blocks_test
