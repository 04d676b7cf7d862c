#pragma once

// Test support for the batched GEMV: problems with their data, an encoder of
// the kernel weight layout written from the layout's index formulas, a plain
// double-precision reference with the error bound of half-precision
// accumulation, and a host model of the kernel (the kernel's own block code,
// threads and lanes as loops).

#include "batched_gemv/common.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace gemv_testing {

using larkspire::kernels::WeightOnlyQuantType;

// One launcher instantiation, as the dispatch picks it.
struct Config
{
    int m = 1;
    WeightOnlyQuantType width = WeightOnlyQuantType::EightBit;
    int group_size = 0; // 0: per-channel scales
    bool zeros = false;
    bool bias = false;
    bool input_scales = false;

    std::string describe() const;
};

// Keeps test names short: gtest prints parameters into the registered test names.
inline void PrintTo(const Config& config, std::ostream* os)
{
    *os << config.describe();
}

// describe() with every character that a test name cannot hold replaced by '_'.
std::string test_name(const Config& config);

// A record for `config` with the given sizes and null addresses.
larkspire::kernels::WeightOnlyParams record_for(const Config& config, int n, int k);

// The launcher shapes of the dispatch table, written out: column groups per
// block, threads per block; and the derived columns per block.
struct Shape
{
    int column_groups;
    int threads;
    int interleave;
    int columns() const { return column_groups * interleave; }
    int warps() const { return threads / 32; }
    int shared_bytes(int rows) const { return 4 * warps() * rows * columns(); }
};
Shape expected_shape(const Config& config);

// Every one of the 144 kernels: rows 1-4, both widths, per-channel and both
// group sizes with every zeros/bias combination, with and without input scales.
std::vector<Config> all_kernel_configs();

enum class Values
{
    Random, // scales, activations and zero points of ordinary magnitude
    Exact,  // small integers and signs: every partial sum is exact in half precision
    ExactNarrow, // as Exact with weights of -8 to 7 and unit scales: exact for long reductions too
};

struct Problem
{
    Config config;
    int n = 0;
    int k = 0;
    std::vector<int8_t> q;              // k x n quantized values, row-major
    std::vector<uint16_t> scales;       // half bits; n, or (k / group_size) x n
    std::vector<uint16_t> zeros;        // like the group-wise scales, or empty
    std::vector<uint16_t> input;        // m x k
    std::vector<uint16_t> input_scales; // k, or empty
    std::vector<uint16_t> bias;         // n, or empty
    std::vector<uint8_t> weight;        // q in the kernel layout

    larkspire::kernels::WeightOnlyParams params(__half* output) const;
};

// A problem with random data of the given kind; the weight is laid out with
// encode_weight().
Problem make_problem(const Config& config, int n, int k, Values values, uint32_t seed);

// The kernel layout of a k x n matrix of quantized values (compute capability
// 7.5-8.9), placed element by element from the layout's index formulas.
std::vector<uint8_t> encode_weight(const std::vector<int8_t>& q, int k, int n, WeightOnlyQuantType width);

// The same matrix through the library's preprocessing for SM 80.
std::vector<uint8_t> preprocess_with_library(const std::vector<int8_t>& q, int k, int n, WeightOnlyQuantType width);

// Exact result (double) and the bound on the error of the kernel's half
// accumulation, per output (m x n).
struct Reference
{
    std::vector<double> value;
    std::vector<double> bound;
};
Reference reference(const Problem& problem);

// The host model: every block of the grid, threads as loops, running the
// kernel's own block code (per-thread sums, warp butterfly, lane-0 store and
// the guarded finish). Output as half bits.
std::vector<uint16_t> run_model(const Problem& problem);

// The same for blocks 0 to blocks - 1 of the kernel of `config` on the
// addresses and sizes of a record; the outputs go where the record says.
void run_model_blocks(const Config& config, const larkspire::kernels::WeightOnlyParams& params, int blocks);

// The demangled name of the kernel of `config`.
std::string kernel_name(const Config& config);

// Half conversions for test data.
uint16_t to_half(double x);
double from_half(uint16_t h);

} // namespace gemv_testing
