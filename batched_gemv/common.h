#pragma once

// The batched-GEMV parameter record, its enumerations and the tag types that
// stand for their values among template arguments.

#include <cuda_fp16.h>

#include <cstddef>
#include <cstdint>

namespace larkspire::kernels {

// Width of the stored weights. Numbered the other way round from
// marrowcore::QuantType: EightBit here is QuantType::Int8 there.
enum class WeightOnlyQuantType : int32_t
{
    FourBit = 0,  // two signed 4-bit weights per byte, columns interleaved by 4
    EightBit = 1, // one signed 8-bit weight per byte, columns interleaved by 2
};

enum class WeightOnlyScaleKind : int32_t
{
    PerChannel = 0, // one scale per output column
    GroupWise = 1,  // one scale (and optional zero point) per group of rows and column
};

enum class WeightOnlyActivationKind : int32_t
{
    Identity = 2,
};

enum class WeightOnlyInputType : int32_t
{
    Float16 = 0,
};

// One batched matrix-vector product: m rows of k activations times a k x n
// weight in the kernel layout for compute capability 7.5-8.9. The record owns
// nothing; every buffer holds dense rows and stays valid until the kernel ran.
struct WeightOnlyParams
{
    const uint8_t* weight;       // k*n bytes (8-bit) or k*n/2 bytes (4-bit)
    const __half* scales;        // n values, or one row of n values per group of group_size rows
    const __half* zeros;         // like the group-wise scales; group-wise path only; may be null
    const __half* input;         // m rows of k values
    const __half* input_scales;  // k values applied to every row; may be null
    const __half* bias;          // n values; group-wise path only; may be null
    __half* output;              // m rows of n values
    int32_t m;
    int32_t n;
    int32_t k;
    int32_t group_size;          // 64 or 128 on the group-wise path
    int32_t weight_width;        // WeightOnlyQuantType
    int32_t scale_kind;          // WeightOnlyScaleKind
    int32_t activation;          // WeightOnlyActivationKind
    int32_t input_type;          // WeightOnlyInputType
};
static_assert(sizeof(WeightOnlyParams) == 88 && offsetof(WeightOnlyParams, m) == 56
        && offsetof(WeightOnlyParams, input_type) == 84,
    "seven addresses, then eight 32-bit integers");

// Scale tags: kGroupSize is the number of rows that share a scale, 0 for one
// scale per column.
struct WeightOnlyPerChannel
{
    static constexpr int kGroupSize = 0;
};

template <int GroupSize>
struct WeightOnlyGroupWise
{
    static_assert(GroupSize == 64 || GroupSize == 128, "group-wise scales come in groups of 64 or 128 rows");
    static constexpr int kGroupSize = GroupSize;
};

// Activation tags: apply() maps the biased single-precision sum of one output.
struct IdentityActivation
{
    __host__ __device__ static float apply(float x)
    {
        return x;
    }
};

} // namespace larkspire::kernels
