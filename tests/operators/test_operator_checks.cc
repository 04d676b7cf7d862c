// The operators' argument checks without a device: the GEMM operators' plans
// (sizes, output shape, route) and every refusal in its order, the weight
// operators' checks with their function, source and line, the quantization
// type mapping and the workspace size.

#include "operator_testing.h"

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include "utils/torch_utils.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using marrowcore::W8A16GemmPlan;
using marrowcore::W8A16Route;
using operator_testing::check_failure;
using operator_testing::cuda_tensor;

// One more than the largest 32-bit signed integer, hence the smallest size that the range checks
// must refuse. The shift is done in 64 bits because the value does not fit in an int.
constexpr int64_t kTwo31 = int64_t{1} << 31;

// The arguments of one GEMM operator call; the defaults are a valid
// w8_a16_gemm_ call of m = 4, n = 128, k = 64 on CUDA device 0.
struct GemmCall
{
    // Every default tensor points at the same small static blob, whatever its sizes, since only
    // metadata is read. They still pass the overlap check of the in-place plan because each has a
    // storage of its own. A test that wants an overlap must therefore share a storage through
    // cuda_alias or reuse the tensor; equal addresses are not enough.
    at::Tensor input = cuda_tensor({4, 64}, at::kHalf);
    at::Tensor weight = cuda_tensor({64, 128}, at::kChar);
    at::Tensor scale = cuda_tensor({128}, at::kHalf);
    at::Tensor output = cuda_tensor({4, 128}, at::kHalf);
    int64_t m = 4;
    int64_t n = 128;
    int64_t k = 64;

    // Uses only input, weight and scale; changing output, m, n or k has no effect on this plan.
    W8A16GemmPlan plan() const
    {
        return marrowcore::plan_w8_a16_gemm(input, weight, scale);
    }
    W8A16GemmPlan plan_in_place() const
    {
        return marrowcore::plan_w8_a16_gemm_(input, weight, scale, output, m, n, k);
    }
};

TEST(GemmOperatorPlan, SizesShapeAndRouteFromTheInput)
{
    struct Case
    {
        std::vector<int64_t> input;
        int32_t m;
        std::vector<int64_t> shape;
        W8A16Route route;
    };
    // m is the product of all dimensions but the last, and the output shape is the input's with
    // the last dimension replaced by n: {3, 11, 64} gives m = 33 and {3, 11, 128}. An input of no
    // rows is accepted, and its m = 0 falls on the GEMV side of the four-row limit.
    Case const cases[] = {
        {{4, 64}, 4, {4, 128}, W8A16Route::BatchedGemv},
        {{5, 64}, 5, {5, 128}, W8A16Route::MixedGemm},
        {{2, 2, 64}, 4, {2, 2, 128}, W8A16Route::BatchedGemv},
        {{1, 5, 64}, 5, {1, 5, 128}, W8A16Route::MixedGemm},
        {{0, 64}, 0, {0, 128}, W8A16Route::BatchedGemv},
        {{3, 11, 64}, 33, {3, 11, 128}, W8A16Route::MixedGemm},
    };
    for (Case const& c : cases)
    {
        GemmCall call;
        // Only the input varies. Its last dimension stays 64 in every case to match the rows of
        // the default weight.
        call.input = cuda_tensor(c.input, at::kHalf);
        W8A16GemmPlan const p = call.plan();
        std::string const label = c10::str(at::IntArrayRef(c.input));
        EXPECT_EQ(p.m, c.m) << label;
        EXPECT_EQ(p.n, 128) << label;
        EXPECT_EQ(p.k, 64) << label;
        EXPECT_EQ(p.output_shape, c.shape) << label;
        EXPECT_EQ(p.route, c.route) << label;
    }
    // Unsigned 8-bit weights are accepted just like signed ones.
    GemmCall unsigned_weight;
    unsigned_weight.weight = cuda_tensor({64, 128}, at::kByte);
    EXPECT_EQ(unsigned_weight.plan().route, W8A16Route::BatchedGemv);
}

TEST(GemmOperatorPlan, InPlaceTakesTheCallersSizesAndAlwaysTheGemm)
{
    // By row count alone these values would all select the batched GEMV, so they show that the
    // in-place plan does not consult that limit. m = 0 is a valid size here, not a refusal.
    for (int64_t m : {0, 1, 4})
    {
        GemmCall call;
        call.m = m;
        W8A16GemmPlan const p = call.plan_in_place();
        EXPECT_EQ(p.m, m);
        EXPECT_EQ(p.n, 128);
        EXPECT_EQ(p.k, 64);
        EXPECT_EQ(p.route, W8A16Route::MixedGemm) << m;
    }
    // No extent is read: any rank of input, and buffers larger than the sizes need.
    GemmCall larger;
    // The sizes need 256 input, 8192 weight, 128 scale and 512 output elements. The tensors hold
    // 512, 16384, 512 and 1024, in shapes that do not match m, n and k, so only the element counts
    // can matter.
    larger.input = cuda_tensor({8 * 64}, at::kHalf);
    larger.weight = cuda_tensor({2, 64, 128}, at::kByte);
    larger.scale = cuda_tensor({2, 256}, at::kHalf);
    larger.output = cuda_tensor({8, 1, 128}, at::kHalf);
    EXPECT_EQ(larger.plan_in_place().route, W8A16Route::MixedGemm);
    // Operands beside the output in one buffer are no overlap.
    GemmCall beside;
    // One storage shared by all four operands, laid out in halves: input at 0 to 255, scale at 256
    // to 383, output at 384 to 895. The ranges touch but do not intersect, so sharing a storage
    // must not be refused by itself.
    at::Tensor const buffer = cuda_tensor({12, 128}, at::kHalf);
    beside.input = operator_testing::cuda_alias(buffer, {4, 64}, at::kHalf);
    beside.scale = operator_testing::cuda_alias(buffer, {128}, at::kHalf, 256);
    beside.output = operator_testing::cuda_alias(buffer, {4, 128}, at::kHalf, 384);
    // The offset counts elements of the alias's own type, here bytes. The output ends after 896
    // halves, which is byte 1792, so the weight starts exactly where the output stops.
    beside.weight = operator_testing::cuda_alias(buffer, {64, 128}, at::kChar, 1792);
    EXPECT_EQ(beside.plan_in_place().route, W8A16Route::MixedGemm);
}

TEST(GemmOperatorPlan, OperandsAreTheTensorsDataAddresses)
{
    // Only addresses are taken from this memory, which is why 64 bytes are enough for tensors of
    // much larger sizes.
    std::vector<char> memory(64);
    auto at_offset = [&](size_t offset, std::vector<int64_t> sizes, at::ScalarType type)
    { return operator_testing::cuda_tensor_at(memory.data() + offset, sizes, type); };
    GemmCall call;
    // The operands start 8 bytes apart, so each has a distinct address and a mix-up between them
    // is caught.
    call.input = at_offset(0, {4, 64}, at::kHalf);
    call.weight = at_offset(8, {64, 128}, at::kChar);
    call.scale = at_offset(16, {128}, at::kHalf);
    call.output = at_offset(24, {4, 128}, at::kHalf);
    // The tensors supply the addresses and the plan supplies m, n and k.
    marrowcore::W8A16Gemm const g
        = marrowcore::w8_a16_gemm_operands(call.input, call.weight, call.scale, call.output, call.plan());
    EXPECT_EQ(static_cast<const void*>(g.input), memory.data());
    EXPECT_EQ(static_cast<const void*>(g.weight), memory.data() + 8);
    EXPECT_EQ(static_cast<const void*>(g.scale), memory.data() + 16);
    EXPECT_EQ(static_cast<const void*>(g.output), memory.data() + 24);
    EXPECT_EQ(g.m, 4);
    EXPECT_EQ(g.n, 128);
    EXPECT_EQ(g.k, 64);
}

// One way to spoil a valid call, and the message that the first failing check must give.
struct Refusal
{
    const char* what;
    // Edits a freshly built GemmCall in place, so a case states only what differs from the valid
    // defaults.
    std::function<void(GemmCall&)> change;
    std::string message;
};

// The refusals both operators share: device, element type and contiguity of
// input, weight and scale.
std::vector<Refusal> operand_refusals()
{
    // Each change breaks a single rule. The strides {1, 4} on a {4, 64} input describe a
    // transposed layout, where a contiguous one would have {64, 1}. Only the input is required to
    // be a CUDA tensor as such; weight and scale are compared with the input's device, so a host
    // weight and one on CUDA device 1 get the same message.
    return {
        {"host input", [](GemmCall& c) { c.input = at::zeros({4, 64}, at::kHalf); }, "input must be a CUDA tensor"},
        {"float input", [](GemmCall& c) { c.input = cuda_tensor({4, 64}, at::kFloat); },
            "Invalid datatype. Input must be FP16"},
        {"transposed input", [](GemmCall& c) { c.input = cuda_tensor({4, 64}, at::kHalf, {1, 4}); },
            "input must be contiguous"},
        {"weight on another device", [](GemmCall& c) { c.weight = cuda_tensor({64, 128}, at::kChar, {}, 1); },
            "weight must be on the device of input"},
        {"host weight", [](GemmCall& c) { c.weight = at::zeros({64, 128}, at::kChar); },
            "weight must be on the device of input"},
        {"half weight", [](GemmCall& c) { c.weight = cuda_tensor({64, 128}, at::kHalf); },
            "Invalid datatype. Weight must be int8 or uint8"},
        {"transposed weight", [](GemmCall& c) { c.weight = cuda_tensor({64, 128}, at::kChar, {1, 64}); },
            "weight must be contiguous"},
        {"scale on another device", [](GemmCall& c) { c.scale = cuda_tensor({128}, at::kHalf, {}, 1); },
            "scale must be on the device of input"},
        {"host scale", [](GemmCall& c) { c.scale = at::zeros({128}, at::kHalf); },
            "scale must be on the device of input"},
        {"float scale", [](GemmCall& c) { c.scale = cuda_tensor({128}, at::kFloat); },
            "Invalid datatype. Scale must be FP16"},
        {"strided scale", [](GemmCall& c) { c.scale = cuda_tensor({128}, at::kHalf, {2}); },
            "scale must be contiguous"},
    };
}

// w8_a16_gemm's own refusals; where a case breaks two rules, the earlier check wins.
std::vector<Refusal> gemm_refusals()
{
    // The first three cases and the combined input and weight case fix the order: the input's
    // device, then its type, contiguity and rank, all before the weight is looked at. In the "M of
    // 2^31" case each dimension fits in 32 bits but the product does not, 65536 x 32768 = 2^31, so
    // the limit has to be applied to the product.
    return {
        {"host input of rank 1", [](GemmCall& c) { c.input = at::zeros({64}, at::kFloat); },
            "input must be a CUDA tensor"},
        {"bf16 input of rank 4", [](GemmCall& c) { c.input = cuda_tensor({1, 1, 4, 64}, at::kBFloat16); },
            "Invalid datatype. Input must be FP16"},
        {"strided input of rank 4", [](GemmCall& c) { c.input = cuda_tensor({1, 2, 2, 64}, at::kHalf, {1, 1, 1, 2}); },
            "input must be contiguous"},
        {"input of rank 0", [](GemmCall& c) { c.input = cuda_tensor({}, at::kHalf); },
            "Invalid dim. The dim of input should be 2 or 3"},
        {"input of rank 1", [](GemmCall& c) { c.input = cuda_tensor({64}, at::kHalf); },
            "Invalid dim. The dim of input should be 2 or 3"},
        {"input of rank 4", [](GemmCall& c) { c.input = cuda_tensor({1, 2, 2, 64}, at::kHalf); },
            "Invalid dim. The dim of input should be 2 or 3"},
        {"input of rank 4 before the weight", [](GemmCall& c) {
             // Both the input's rank and the weight's type are wrong here; the rank message must
             // win.
             c.input = cuda_tensor({1, 2, 2, 64}, at::kHalf);
             c.weight = cuda_tensor({64, 128}, at::kFloat);
         },
            "Invalid dim. The dim of input should be 2 or 3"},
        {"weight of rank 3", [](GemmCall& c) { c.weight = cuda_tensor({1, 64, 128}, at::kChar); },
            "Invalid dim. The dim of weight should be 2"},
        {"weight of rank 1", [](GemmCall& c) { c.weight = cuda_tensor({128}, at::kChar); },
            "Invalid dim. The dim of weight should be 2"},
        {"weight of other K", [](GemmCall& c) { c.weight = cuda_tensor({128, 128}, at::kChar); },
            "weight rows must equal the last dim of input"},
        {"short scale", [](GemmCall& c) { c.scale = cuda_tensor({64}, at::kHalf); },
            "scale must hold one value per output column"},
        {"scale of every expert", [](GemmCall& c) { c.scale = cuda_tensor({2, 128}, at::kHalf); },
            "scale must hold one value per output column"},
        {"M of 2^31", [](GemmCall& c) { c.input = cuda_tensor({65536, 32768, 64}, at::kHalf); },
            "GEMM sizes must fit in 32 bits"},
        {"N of 2^31",
            [](GemmCall& c)
            {
                // The scale grows along with the weight's columns. Otherwise the check for one
                // scale value per output column would be broken too, and the case would no longer
                // isolate the 32-bit limit.
                c.weight = cuda_tensor({64, kTwo31}, at::kChar);
                c.scale = cuda_tensor({kTwo31}, at::kHalf);
            },
            "GEMM sizes must fit in 32 bits"},
        {"K of 2^31",
            [](GemmCall& c)
            {
                // Input and weight change together so that the weight's rows still equal the
                // input's last dimension, leaving the size limit as the only broken rule.
                c.input = cuda_tensor({1, kTwo31}, at::kHalf);
                c.weight = cuda_tensor({kTwo31, 128}, at::kChar);
            },
            "GEMM sizes must fit in 32 bits"},
    };
}

// w8_a16_gemm_'s own refusals, on the in-place defaults.
std::vector<Refusal> in_place_refusals()
{
    // The range check comes before the buffer sizes: m = -4 with k = 2^20 reports the range
    // although the input is also too small. A k of 2^32 + 64 would pass as 64 if it were narrowed
    // first. The size cases compare element counts: k = 65 needs 4 x 65 = 260 inputs and there are
    // 256. For the short weight, the input is widened to 512 elements so that m x k still fits and
    // the weight is the one that falls short.
    return {
        {"output on another device", [](GemmCall& c) { c.output = cuda_tensor({4, 128}, at::kHalf, {}, 1); },
            "output must be on the device of input"},
        {"float output", [](GemmCall& c) { c.output = cuda_tensor({4, 128}, at::kFloat); },
            "Invalid datatype. Output must be FP16"},
        {"transposed output", [](GemmCall& c) { c.output = cuda_tensor({4, 128}, at::kHalf, {1, 4}); },
            "output must be contiguous"},
        {"negative m", [](GemmCall& c) { c.m = -1; }, "m, n and k must be in [0, 2^31 - 1]"},
        {"n of 2^31", [](GemmCall& c) { c.n = kTwo31; }, "m, n and k must be in [0, 2^31 - 1]"},
        {"k of 2^32 + 64, 64 in its low bits", [](GemmCall& c) { c.k = (int64_t{1} << 32) + 64; },
            "m, n and k must be in [0, 2^31 - 1]"},
        {"range before sizes", [](GemmCall& c) { c.m = -4; c.k = 1 << 20; }, "m, n and k must be in [0, 2^31 - 1]"},
        {"input short of m x k", [](GemmCall& c) { c.k = 65; }, "input is smaller than m x k"},
        {"weight short of k x n", [](GemmCall& c) { c.input = cuda_tensor({4, 128}, at::kHalf); c.k = 128; },
            "weight is smaller than k x n"},
        {"scale short of n", [](GemmCall& c) { c.scale = cuda_tensor({127}, at::kHalf); },
            "scale is smaller than n"},
        {"output short of m x n", [](GemmCall& c) { c.output = cuda_tensor({3, 128}, at::kHalf); },
            "output is smaller than m x n"},
        {"output is the input",
            [](GemmCall& c)
            {
                // The input is enlarged first because it also serves as the output, which needs 4
                // x 128 = 512 halves. With the default 256 the output would be refused as too
                // small before the overlap is considered.
                c.input = cuda_tensor({4, 128}, at::kHalf);
                // This overlap is total; the cases after it are partial. An output at offset 192
                // of the input shares only the input's last row (3 x 64 = 192), and a scale at
                // offset 256 lies within the output's third row. Any shared element must be
                // refused.
                c.output = c.input;
            },
            "output must not overlap input"},
        {"output over the last input row",
            [](GemmCall& c) { c.output = operator_testing::cuda_alias(c.input, {4, 128}, at::kHalf, 192); },
            "output must not overlap input"},
        {"output over the first weight bytes",
            [](GemmCall& c) { c.output = operator_testing::cuda_alias(c.weight, {4, 128}, at::kHalf); },
            "output must not overlap weight"},
        {"scale inside the output",
            [](GemmCall& c) { c.scale = operator_testing::cuda_alias(c.output, {128}, at::kHalf, 256); },
            "output must not overlap scale"},
    };
}

TEST(GemmOperatorPlan, EveryRefusalInItsOrder)
{
    // Joins the shared refusals with an operator's own, so that both operators are held to the
    // common checks. The position in the list does not matter, since each case starts from a new
    // call.
    auto with = [](std::vector<Refusal> own)
    {
        std::vector<Refusal> all = operand_refusals();
        all.insert(all.end(), own.begin(), own.end());
        return all;
    };
    for (Refusal const& r : with(gemm_refusals()))
    {
        GemmCall call;
        r.change(call);
        // check_failure returns an empty message when nothing is thrown, so a call that is wrongly
        // accepted fails this comparison as well.
        EXPECT_EQ(check_failure([&] { (void) call.plan(); }).message, r.message) << "w8_a16_gemm: " << r.what;
    }
    for (Refusal const& r : with(in_place_refusals()))
    {
        GemmCall call;
        r.change(call);
        EXPECT_EQ(check_failure([&] { (void) call.plan_in_place(); }).message, r.message)
            << "w8_a16_gemm_: " << r.what;
    }
}

// Every check of the weight operators, with the function, source and line it reports.
TEST(WeightOperatorChecks, TextFunctionSourceAndLine)
{
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::string message;
        std::string function;
        std::string source;
        // The line of the check in its source file. Moving a check up or down in that file means
        // updating the number here.
        int line;
    };
    std::string const wrapper = "cutlass_kernels/fpA_intB_gemm_wrapper.cc";
    std::string const quantize = "symmetric_quantize_last_axis_of_tensor";
    // Builds the deferred call for one case. The tensor is captured by value, which keeps it alive
    // until the loop runs the call, after the table has been built.
    auto quant = [](at::Tensor w, c10::ScalarType t = at::kChar)
    { return [w, t] { (void) symmetric_quantize_last_axis_of_tensor(w, t, false); }; };
    // Where a case breaks several rules, the expected line shows which check comes first: the
    // transposed bf16 CUDA weight fails on its device at 33, ahead of contiguity at 34 and type at
    // 39. Tensors from at::zeros without a type are float, an accepted weight type, so those cases
    // reach the check they are meant for.
    Case const cases[] = {
        {"CUDA weight", quant(cuda_tensor({64, 64}, at::kHalf)), "weight must be a CPU tensor", quantize, wrapper, 33},
        {"transposed CUDA weight", quant(cuda_tensor({64, 64}, at::kBFloat16, {1, 64})),
            "weight must be a CPU tensor", quantize, wrapper, 33},
        {"transposed weight", quant(at::zeros({64, 32}).t()), "weight must be contiguous", quantize, wrapper, 34},
        {"empty weight", quant(at::zeros({0, 4})), "weight should not be empty tensor", quantize, wrapper, 35},
        {"rank-1 weight", quant(at::zeros({64})), "Invalid dim. The dim of weight should be 2 or 3", quantize,
            wrapper, 36},
        {"rank-4 weight", quant(at::zeros({1, 1, 64, 64})), "Invalid dim. The dim of weight should be 2 or 3",
            quantize, wrapper, 36},
        {"bf16 weight", quant(at::zeros({64, 64}, at::kBFloat16)), "Invalid datatype. Weight must be FP16 or FP32",
            quantize, wrapper, 39},
        {"uint8 quantization", quant(at::zeros({64, 64}), at::kByte), "Must be int4 or int8 quantization", quantize,
            wrapper, 40},
        {"CUDA origin_weight", [] { (void) preprocess_weights_cuda(cuda_tensor({64, 64}, at::kChar), false); },
            "origin_weight must be a CPU tensor", "preprocess_weights_cuda", wrapper, 112},
        {"CUDA float origin_weight of rank 1",
            [] { (void) preprocess_weights_cuda(cuda_tensor({64}, at::kFloat), true); },
            "origin_weight must be a CPU tensor", "preprocess_weights_cuda", wrapper, 112},
        {"quantization type", [] { (void) marrowcore::get_mc_quant_type(at::kQInt8); }, "Invalid quantization type",
            "get_mc_quant_type", "utils/torch_utils.cc", 64},
    };
    for (Case const& c : cases)
    {
        operator_testing::CheckFailure const f = check_failure(c.call);
        EXPECT_EQ(f.message, c.message) << c.what;
        EXPECT_EQ(f.function, c.function) << c.what;
        // Only the end of the path is compared, because the directories before it depend on where
        // the sources were built. The leading slash makes the match begin at a whole path
        // component.
        EXPECT_TRUE(operator_testing::ends_with(f.file, "/" + c.source)) << c.what << ": " << f.file;
        EXPECT_EQ(f.line, c.line) << c.what;
    }
}

// The checks preprocess_weights makes after the device, before it asks for the architecture.
TEST(WeightOperatorChecks, PreprocessWeightsRefusesWhatItCannotRead)
{
    struct Case
    {
        const char* what;
        at::Tensor weight;
        std::string message;
    };
    // The order is contiguity, then type, then rank: the transposed float reports its layout, and
    // the half tensor of rank 1 reports its type. The expanded tensor repeats one row of 64
    // elements through a zero stride, so it has the right shape but not the memory behind it.
    Case const cases[] = {
        {"transposed", at::zeros({64, 64}, at::kChar).t(), "origin_weight must be contiguous"},
        {"expanded", at::zeros({1, 64}, at::kChar).expand({64, 64}), "origin_weight must be contiguous"},
        {"transposed float", at::zeros({64, 64}).t(), "origin_weight must be contiguous"},
        {"float", at::zeros({64, 16}), "Invalid datatype. origin_weight must be int8 or uint8"},
        {"half of rank 1", at::zeros({64}, at::kHalf), "Invalid datatype. origin_weight must be int8 or uint8"},
        {"rank 1", at::zeros({64}, at::kChar), "Invalid dim. The dim of origin_weight should be 2 or 3"},
        {"rank 4", at::zeros({1, 1, 64, 64}, at::kByte), "Invalid dim. The dim of origin_weight should be 2 or 3"},
    };
    for (Case const& c : cases)
    {
        // These refusals must be the same for 4-bit and 8-bit weights.
        for (bool is_int4 : {false, true})
        {
            EXPECT_EQ(check_failure([&] { (void) preprocess_weights_cuda(c.weight, is_int4); }).message, c.message)
                << c.what << ", is_int4 " << is_int4;
        }
    }
}

TEST(QuantTypeMapping, Int8AndQuint4x2)
{
    EXPECT_EQ(marrowcore::get_mc_quant_type(at::kChar), marrowcore::QuantType::Int8);
    EXPECT_EQ(marrowcore::get_mc_quant_type(at::kQUInt4x2), marrowcore::QuantType::PackedInt4);
    // kQInt8 is refused although plain kChar maps to Int8, and kByte is refused although the GEMM
    // plans accept it as a weight type: the mapping has its own, narrower set of types.
    for (c10::ScalarType t : {at::kByte, at::kQInt8, at::kQUInt2x4, at::kFloat})
    {
        EXPECT_EQ(check_failure([t] { (void) marrowcore::get_mc_quant_type(t); }).message,
            "Invalid quantization type")
            << t;
    }
}

TEST(WorkspaceSize, TwentyEightBytesPerOutputTile)
{
    // The cases imply tiles of 32 rows by 128 columns, with both counts rounded up: 32 x 128 is
    // one tile, while 33 x 129 takes 2 x 2 = 4 tiles and 4 x 28 = 112 bytes. A zero size gives no
    // tiles, and the third argument does not change the result.
    EXPECT_EQ(getWorkspaceSize(1, 1, 0), 28);
    EXPECT_EQ(getWorkspaceSize(32, 128, 0), 28);
    EXPECT_EQ(getWorkspaceSize(33, 129, 0), 112);
    EXPECT_EQ(getWorkspaceSize(0, 0, 0), 0);
    EXPECT_EQ(getWorkspaceSize(33, 129, 4096), 112);
    // Past the range of int: 67108864 tiles of rows (m + 31 itself overflows 32 bits), then saturated.
    EXPECT_EQ(getWorkspaceSize(INT32_MAX, 128, 0), 1879048192);
    // Two tiles of columns double the previous case to 3758096384 bytes, more than an int can
    // hold, so the result stops at INT32_MAX instead of wrapping. The next case, 2^15 x 2^13
    // tiles, would wrap even in 32 unsigned bits.
    EXPECT_EQ(getWorkspaceSize(INT32_MAX, 256, 0), INT32_MAX);
    EXPECT_EQ(getWorkspaceSize(1 << 20, 1 << 20, 0), INT32_MAX);
}

} // namespace
