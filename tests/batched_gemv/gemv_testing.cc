/*
 * Builds random batched-GEMV problems, computes their answers in double precision with an error
 * bound, and runs the kernel's block code on the host. A Config picks the kernel variant;
 * make_problem draws signed weights, scales and activations from a seed and encodes the weights.
 * reference works from the signed weights while run_model reads the encoded ones, so an encoding
 * error shows up as a wrong product. The model functions turn the runtime Config into template
 * arguments step by step until one GemvBlock instantiation runs. expected_shape restates the block
 * shapes apart from the gemv shape functions that the model uses.
 */
#include "gemv_testing.h"

#include "batched_gemv/gemv_block.h"
#include "batched_gemv/kernelLauncher.h"
#include "cutlass_kernels/cutlass_preprocessors.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <sstream>
#include <stdexcept>

namespace gemv_testing {

namespace lk = larkspire::kernels;
namespace gemv = larkspire::kernels::gemv;

std::string Config::describe() const
{
    std::ostringstream s;
    s << "m=" << m << (width == WeightOnlyQuantType::FourBit ? " int4" : " int8");
    if (group_size == 0)
    {
        s << " per-channel";
    }
    else
    {
        // Zeros and bias are named only for group-wise configurations, because all_kernel_configs
        // sets neither of them for per-channel scales.
        s << " group=" << group_size << (zeros ? " zeros" : "") << (bias ? " bias" : "");
    }
    s << (input_scales ? " input-scales" : "");
    return s.str();
}

std::string test_name(const Config& config)
{
    std::string s = config.describe();
    for (char& ch : s)
    {
        // Turns "m=1 int8 per-channel" into "m_1_int8_per_channel". The cast is needed because
        // std::isalnum is undefined for negative char values.
        ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return s;
}

Shape expected_shape(const Config& c)
{
    bool const four = c.width == WeightOnlyQuantType::FourBit;
    int const interleave = four ? 4 : 2;
    if (c.group_size == 0)
    {
        // Indexed by m - 1, so m must be 1 to 4 here. The 8-bit per-channel shape is the same for
        // every m.
        static const Shape four_bit[4] = {{1, 192, 4}, {2, 128, 4}, {2, 256, 4}, {4, 256, 4}};
        return four ? four_bit[c.m - 1] : Shape{2, 256, 2};
    }
    return Shape{2, c.m <= 2 ? 256 : 128, interleave};
}

// Yields 144 configurations: 4 row counts x 2 widths x 2 input-scale choices x 9, the 9 being one
// per-channel case plus 2 group sizes with 4 zeros and bias combinations each.
std::vector<Config> all_kernel_configs()
{
    std::vector<Config> configs;
    for (int m = 1; m <= 4; ++m)
    {
        for (auto width : {WeightOnlyQuantType::FourBit, WeightOnlyQuantType::EightBit})
        {
            for (bool input_scales : {false, true})
            {
                configs.push_back(Config{m, width, 0, false, false, input_scales});
                for (int group : {64, 128})
                {
                    for (int zb = 0; zb < 4; ++zb)
                    {
                        // Bit 1 of zb switches zeros and bit 0 switches bias, so zb = 2 means
                        // zeros without bias.
                        configs.push_back(Config{m, width, group, (zb & 2) != 0, (zb & 1) != 0, input_scales});
                    }
                }
            }
        }
    }
    return configs;
}

uint16_t to_half(double x)
{
    return gemv::host::round_to_half(x);
}

double from_half(uint16_t h)
{
    return gemv::host::half_to_double(h);
}

lk::WeightOnlyParams record_for(const Config& config, int n, int k)
{
    // Value initialization leaves every pointer null; Problem::params fills them in afterwards.
    lk::WeightOnlyParams p{};
    p.m = config.m;
    p.n = n;
    p.k = k;
    p.group_size = config.group_size;
    p.weight_width = static_cast<int32_t>(config.width);
    p.scale_kind = static_cast<int32_t>(config.group_size ? lk::WeightOnlyScaleKind::GroupWise
                                                          : lk::WeightOnlyScaleKind::PerChannel);
    p.activation = static_cast<int32_t>(lk::WeightOnlyActivationKind::Identity);
    p.input_type = static_cast<int32_t>(lk::WeightOnlyInputType::Float16);
    return p;
}

lk::WeightOnlyParams Problem::params(__half* output) const
{
    // An empty vector becomes a null pointer, which marks an optional operand as absent. The
    // record only borrows the Problem's vectors, so the Problem must outlive it and its vectors
    // must not be resized meanwhile.
    auto half_ptr = [](const std::vector<uint16_t>& v) -> const __half*
    { return v.empty() ? nullptr : reinterpret_cast<const __half*>(v.data()); };
    lk::WeightOnlyParams p = record_for(config, n, k);
    p.weight = weight.data();
    p.scales = half_ptr(scales);
    p.zeros = half_ptr(zeros);
    p.input = half_ptr(input);
    p.input_scales = half_ptr(input_scales);
    p.bias = half_ptr(bias);
    p.output = output;
    return p;
}

namespace {

bool four_bit(const Config& c)
{
    return c.width == WeightOnlyQuantType::FourBit;
}

// Products per half lane of the busiest thread: its slices times the rows of a
// slice that fall into one half.
int lane_terms(const Config& c, int k)
{
    Shape const shape = expected_shape(c);
    int const slice_rows = four_bit(c) ? 32 : 16;
    int const slices = k / slice_rows;
    int const threads_per_group = shape.threads / shape.column_groups;
    // Rounds up to get the busiest thread. For 8-bit per-channel with k = 4096 there are 256
    // slices over 256 / 2 = 128 threads, so 2 slices per thread and 2 * 16 / 2 = 16 terms per
    // lane.
    int const slices_per_thread = (slices + threads_per_group - 1) / threads_per_group;
    return slices_per_thread * slice_rows / 2;
}

} // namespace

// Places each weight by formula in the kernel layout, where blocks of 64 rows from neighbouring
// columns alternate and rows eight apart sit side by side. The layout fills the buffer without
// gaps only if k is a multiple of 64 and n a multiple of the interleave, 2 for 8-bit and 4 for
// 4-bit; otherwise indices can run past the end.
std::vector<uint8_t> encode_weight(const std::vector<int8_t>& q, int k, int n, WeightOnlyQuantType width)
{
    size_t const K = static_cast<size_t>(k);
    if (width == WeightOnlyQuantType::EightBit)
    {
        std::vector<uint8_t> out(K * n);
        for (size_t r = 0; r < K; ++r)
        {
            for (size_t c = 0; c < static_cast<size_t>(n); ++c)
            {
                size_t const t = r % 64;
                // With k = 64, row 9 of column 1 lands at 64 + 2 * 1 + 1 = byte 67, right after
                // row 1 of the same column at byte 66.
                size_t const i = 2 * K * (c / 2) + 128 * (r / 64) + 64 * (c % 2) + 16 * (t / 16) + 2 * (t % 8)
                    + (t % 16) / 8;
                // The offset makes the stored byte unsigned: -128 becomes 0 and 127 becomes 255.
                out[i] = static_cast<uint8_t>(q[r * n + c] + 128);
            }
        }
        return out;
    }
    std::vector<uint8_t> out(K * n / 2);
    for (size_t r = 0; r < K; ++r)
    {
        for (size_t c = 0; c < static_cast<size_t>(n); ++c)
        {
            size_t const t = r % 64;
            // Counts nibbles, not bytes. With k = 64, row 9 of column 1 gives 64 + 4 * 1 + 1 = 69,
            // the high half of byte 34.
            size_t const i = 4 * K * (c / 4) + 256 * (r / 64) + 64 * (c % 4) + 32 * (t / 32) + 4 * (t % 8)
                + (t % 32) / 8;
            uint8_t const u = static_cast<uint8_t>(q[r * n + c] + 8);
            // Two rows share a byte but are written in different iterations, so each write must
            // keep the other nibble. Even indices take the low half, odd ones the high half.
            out[i / 2] = static_cast<uint8_t>(i % 2 ? (out[i / 2] & 0x0F) | (u << 4) : (out[i / 2] & 0xF0) | u);
        }
    }
    return out;
}

// Produces device weights through the library's preprocessing instead of the formulas in
// encode_weight. The input stays signed and row-major; no offset is added on this side.
std::vector<uint8_t> preprocess_with_library(const std::vector<int8_t>& q, int k, int n, WeightOnlyQuantType width)
{
    size_t const count = static_cast<size_t>(k) * n;
    std::vector<int8_t> packed;
    marrowcore::QuantType quant = marrowcore::QuantType::Int8;
    if (width == WeightOnlyQuantType::EightBit)
    {
        packed = q;
    }
    else
    {
        quant = marrowcore::QuantType::PackedInt4;
        // Has to start at zero because the nibbles are merged in with OR.
        packed.assign(count / 2, 0);
        for (size_t i = 0; i < count; ++i)
        {
            // The mask keeps the low four bits of the two's complement value, so -3 becomes 0xD;
            // the pair -3, 2 is packed as 0x2D.
            uint8_t const nibble = static_cast<uint8_t>(q[i]) & 0x0F;
            packed[i / 2] = static_cast<int8_t>(static_cast<uint8_t>(packed[i / 2]) | (i % 2 ? nibble << 4 : nibble));
        }
    }
    std::vector<int8_t> out(packed.size());
    marrowcore::preprocess_weights_for_mixed_gemm(
        out.data(), packed.data(), {static_cast<size_t>(k), static_cast<size_t>(n)}, quant, 80);
    return std::vector<uint8_t>(out.begin(), out.end());
}

// Draws all operands from one generator in a fixed order, so equal arguments give the same problem
// in one build. Adding, dropping or reordering a draw changes every value after it, and switching
// on zeros therefore also changes the activations.
Problem make_problem(const Config& config, int n, int k, Values values, uint32_t seed)
{
    Problem p;
    p.config = config;
    p.n = n;
    p.k = k;
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto integer = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    bool const four = four_bit(config);
    bool const narrow = values == Values::ExactNarrow;
    bool const exact = values == Values::Exact || narrow;

    p.q.resize(static_cast<size_t>(k) * n);
    for (auto& v : p.q)
    {
        // The narrow mode holds 8-bit weights to the 4-bit range, which lets the exactness check
        // below accept a much larger k.
        v = static_cast<int8_t>(four || narrow ? integer(-8, 7) : integer(-128, 127));
    }
    // One row of scales per group, so k must be a multiple of the group size; reference would
    // otherwise index past the last row.
    size_t const scale_rows = config.group_size ? static_cast<size_t>(k / config.group_size) : 1;
    p.scales.resize(scale_rows * n);
    for (auto& s : p.scales)
    {
        // Exact scales are powers of two, 1, 2 or 4 for 4-bit weights and 1 otherwise, so products
        // stay integers.
        double const magnitude = exact ? (four && !narrow ? std::ldexp(1.0, integer(0, 2)) : 1.0)
                                       : (four ? uniform(0.03, 0.3) : uniform(0.002, 0.02));
        // Only exact problems draw a sign; the other scales stay positive.
        s = to_half(exact && integer(0, 1) ? -magnitude : magnitude);
    }
    if (config.zeros)
    {
        p.zeros.resize(scale_rows * n);
        for (auto& z : p.zeros)
        {
            z = to_half(exact ? integer(-2, 2) : uniform(-0.5, 0.5));
        }
    }
    p.input.resize(static_cast<size_t>(config.m) * k);
    for (auto& x : p.input)
    {
        // Exact activations are -1, 0 or 1, so a product is never larger than its weight. The
        // check below relies on this.
        x = to_half(exact ? integer(-1, 1) : uniform(-1.0, 1.0));
    }
    if (config.input_scales)
    {
        p.input_scales.resize(k);
        for (auto& s : p.input_scales)
        {
            s = to_half(exact ? (integer(0, 1) ? 1.0 : -1.0) : uniform(0.5, 2.0));
        }
    }
    if (config.bias)
    {
        p.bias.resize(n);
        for (auto& b : p.bias)
        {
            b = to_half(exact ? integer(-8, 8) : uniform(-2.0, 2.0));
        }
    }
    if (exact)
    {
        // Every partial sum of a half lane must stay an integer of at most 2048.
        int const largest_weight = narrow ? 8 + 2 : four ? 8 * 4 + 2 : 128 + 2;
        // Half represents every integer up to 2048. Wide 8-bit weights reach 130 each, so 8 terms
        // give 1040 and pass while 16 give 2080 and throw, which limits each thread to one slice.
        // Raising any exact range above means raising largest_weight too.
        if (lane_terms(config, k) * largest_weight > 2048)
        {
            throw std::invalid_argument("k too large for exact values: " + config.describe());
        }
    }
    p.weight = encode_weight(p.q, k, n, config.width);
    return p;
}

// Sums in double, where rounding is negligible beside half precision, and gives each output its
// own tolerance, derived from the number of half additions a lane makes.
Reference reference(const Problem& p)
{
    Config const& c = p.config;
    Reference ref;
    ref.value.assign(static_cast<size_t>(c.m) * p.n, 0.0);
    ref.bound.assign(ref.value.size(), 0.0);
    // The largest relative error of one rounding to half, which has 11 significant bits.
    double const u = std::ldexp(1.0, -11);
    int const terms = lane_terms(c, p.k);
    for (int r = 0; r < c.m; ++r)
    {
        for (int col = 0; col < p.n; ++col)
        {
            double sum = 0.0;
            double magnitude = 0.0;
            for (int i = 0; i < p.k; ++i)
            {
                // Group-wise scales are stored row by row: with groups of 64, weight row 130 uses
                // scale row 2. Per-channel scales have one row, so the column is the index.
                size_t const g = c.group_size ? static_cast<size_t>(i / c.group_size) * p.n + col : col;
                double a = from_half(p.input[static_cast<size_t>(r) * p.k + i]);
                if (c.input_scales)
                {
                    a *= from_half(p.input_scales[i]);
                }
                double w = p.q[static_cast<size_t>(i) * p.n + col] * from_half(p.scales[g]);
                if (c.zeros)
                {
                    // The zero is added after scaling, so the effective weight is q * scale +
                    // zero.
                    w += from_half(p.zeros[g]);
                }
                sum += a * w;
                // Adds absolute values, so terms that cancel in the sum still count toward the
                // error allowed.
                magnitude += std::fabs(a * w);
            }
            if (c.bias)
            {
                sum += from_half(p.bias[col]);
            }
            // Three parts: half roundings relative to the magnitude with 5% slack, a small
            // relative share for finer arithmetic, and an absolute share in steps of 2^-24, the
            // smallest half, for tiny values. With 16 terms and magnitude 10 the first part is 18
            // * 10 * 1.05 / 2048, about 0.092.
            double const accumulated = (terms + 2) * u * magnitude * 1.05 + std::ldexp(magnitude, -20)
                + (terms + 4) * std::ldexp(1.0, -24);
            size_t const o = static_cast<size_t>(r) * p.n + col;
            ref.value[o] = sum;
            // Adds the last rounding of the output to half, taken at the largest value the inexact
            // sum may have.
            ref.bound[o] = accumulated + u * (std::fabs(sum) + accumulated);
        }
    }
    return ref;
}

namespace {

// Runs one kernel instantiation sequentially, block by block. Each phase ends for all its lanes or
// threads before the next begins, because the butterfly needs all 32 lane values and finish reads
// the sums stored by the warps.
template <WeightOnlyQuantType W, typename ScaleTag, bool Z, bool B, bool IS, int CG, int R, int T>
void model(const lk::WeightOnlyParams& params, int blocks)
{
    using Block = gemv::GemvBlock<W, ScaleTag, lk::IdentityActivation, Z, B, IS, CG, R, T>;
    constexpr int kI = Block::Format::kInterleave;
    typename Block::Args const args{params.weight, params.scales, params.zeros, params.input, params.input_scales,
        params.bias, params.output, params.n, params.k};
    std::vector<float> warp_sums(Block::kWarps * Block::kOutputs);
    for (int block = 0; block < blocks; ++block)
    {
        // Refilled for every block, so a sum left over from the previous block cannot hide a
        // missing store.
        std::fill(warp_sums.begin(), warp_sums.end(), std::nanf("")); // NaN marks a sum never stored
        for (int warp = 0; warp < Block::kWarps; ++warp)
        {
            // The warp's lanes run thread_sums one after the other, then the
            // butterfly on all 32 lane values at once, then each lane its store.
            gemv::WarpLanes sums[R][kI];
            for (int lane = 0; lane < 32; ++lane)
            {
                float own[R][kI];
                // Lanes are numbered through the block: warp 3, lane 5 is thread 101.
                Block::thread_sums(args, block, warp * 32 + lane, own);
                for (int r = 0; r < R; ++r)
                {
                    for (int c = 0; c < kI; ++c)
                    {
                        sums[r][c].lane[lane] = own[r][c];
                    }
                }
            }
            Block::reduce_warp(sums);
            for (int lane = 0; lane < 32; ++lane)
            {
                float reduced[R][kI];
                for (int r = 0; r < R; ++r)
                {
                    for (int c = 0; c < kI; ++c)
                    {
                        reduced[r][c] = sums[r][c].lane[lane];
                    }
                }
                Block::store_warp_sums(warp_sums.data(), warp * 32 + lane, reduced);
            }
        }
        // Starts only after the last warp has stored, since any thread may need sums from other
        // warps.
        for (int thread = 0; thread < T; ++thread)
        {
            Block::finish(warp_sums.data(), args, block, thread);
        }
    }
}

template <WeightOnlyQuantType W, typename ScaleTag, bool Z, bool B, int CG, int R, int T>
void model_input_scales(const Config& c, const lk::WeightOnlyParams& p, int blocks)
{
    c.input_scales ? model<W, ScaleTag, Z, B, true, CG, R, T>(p, blocks)
                   : model<W, ScaleTag, Z, B, false, CG, R, T>(p, blocks);
}

template <WeightOnlyQuantType W, typename ScaleTag, int R>
void model_group_wise(const Config& c, const lk::WeightOnlyParams& p, int blocks)
{
    // Must be constexpr, because its fields become template arguments below.
    constexpr gemv::GemvShape s = gemv::group_wise_shape(R);
    if (c.zeros && c.bias)
    {
        model_input_scales<W, ScaleTag, true, true, s.column_groups, R, s.threads>(c, p, blocks);
    }
    else if (c.zeros)
    {
        model_input_scales<W, ScaleTag, true, false, s.column_groups, R, s.threads>(c, p, blocks);
    }
    else if (c.bias)
    {
        model_input_scales<W, ScaleTag, false, true, s.column_groups, R, s.threads>(c, p, blocks);
    }
    else
    {
        model_input_scales<W, ScaleTag, false, false, s.column_groups, R, s.threads>(c, p, blocks);
    }
}

template <WeightOnlyQuantType W, int R>
void model_rows(const Config& c, const lk::WeightOnlyParams& p, int blocks)
{
    switch (c.group_size)
    {
    case 0:
    {
        constexpr gemv::GemvShape s = gemv::per_channel_shape(W, R);
        // Zeros and bias are fixed to false here: per-channel kernels are modelled without them,
        // whatever the Config says.
        model_input_scales<W, lk::WeightOnlyPerChannel, false, false, s.column_groups, R, s.threads>(c, p, blocks);
        break;
    }
    case 64: model_group_wise<W, lk::WeightOnlyGroupWise<64>, R>(c, p, blocks); break;
    case 128: model_group_wise<W, lk::WeightOnlyGroupWise<128>, R>(c, p, blocks); break;
    // Group sizes other than 0, 64 and 128 have no instantiation and throw.
    default: throw std::invalid_argument("no kernel for " + c.describe());
    }
}

template <WeightOnlyQuantType W>
void model_width(const Config& c, const lk::WeightOnlyParams& p, int blocks)
{
    switch (c.m)
    {
    case 1: model_rows<W, 1>(c, p, blocks); break;
    case 2: model_rows<W, 2>(c, p, blocks); break;
    case 3: model_rows<W, 3>(c, p, blocks); break;
    case 4: model_rows<W, 4>(c, p, blocks); break;
    default: throw std::invalid_argument("no kernel for " + c.describe());
    }
}

} // namespace

// Computes only the first `blocks` blocks and writes through params.output, so the caller must
// supply a buffer that covers them.
void run_model_blocks(const Config& config, const lk::WeightOnlyParams& params, int blocks)
{
    config.width == WeightOnlyQuantType::FourBit ? model_width<WeightOnlyQuantType::FourBit>(config, params, blocks)
                                                 : model_width<WeightOnlyQuantType::EightBit>(config, params, blocks);
}

std::vector<uint16_t> run_model(const Problem& p)
{
    std::vector<uint16_t> out(static_cast<size_t>(p.config.m) * p.n, 0x7E00); // NaN marks an output never written
    // The division truncates: n should be a multiple of the block's columns, or the trailing
    // columns keep their NaN.
    run_model_blocks(p.config, p.params(reinterpret_cast<__half*>(out.data())), p.n / expected_shape(p.config).columns());
    return out;
}

// Spells the wrapper's full signature as a demangler prints it, with the enum argument as a cast
// number. Spaces and argument order matter for a text match; an 8-bit per-channel kernel for one
// row ends its template list with 2, 1, 256.
std::string kernel_name(const Config& c)
{
    Shape const s = expected_shape(c);
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string const scale = c.group_size
        ? "larkspire::kernels::WeightOnlyGroupWise<" + std::to_string(c.group_size) + ">"
        : std::string("larkspire::kernels::WeightOnlyPerChannel");
    return std::string("void larkspire::kernels::weight_only_batched_gemv_wrapper<__half, ")
        + "(larkspire::kernels::WeightOnlyQuantType)" + (c.width == WeightOnlyQuantType::FourBit ? "0" : "1") + ", "
        + scale + ", larkspire::kernels::IdentityActivation, " + flag(c.zeros) + ", " + flag(c.bias) + ", "
        + flag(c.input_scales) + ", " + std::to_string(s.column_groups) + ", " + std::to_string(c.m) + ", "
        + std::to_string(s.threads)
        + ">(unsigned char const*, __half const*, __half const*, __half const*, __half const*, __half const*, "
          "__half*, int, int)";
}

} // namespace gemv_testing
