// The weight operators on the simulated device, whose compute capability picks
// the layout: result shapes and element types, every expert of a stack
// quantized and rearranged on its own, preprocess_weights against quant_weights
// (and of an empty stack against one matrix), and the architecture refusal
// after the operators' own checks.

#include "operator_testing.h"

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include "simcuda.h"
#include "support/failure_text.h"

#include <ATen/ATen.h>
#include <cuda_fp16.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using marrowcore::QuantType;

// Runs the tensor-level weight operators on CPU tensors and compares them with direct calls into
// the library. Inputs come from weights(), reproducible random matrices that go through
// symmetric_quantize_last_axis_of_tensor; its unprocessed output then feeds the preprocessing
// calls, whose bytes must equal the processed output. The fixture installs one simulated device
// before each parameterized test, because the operators take their layout from the current device.
// The last test installs its own device and checks error texts instead of data.
constexpr int64_t kRows = 64;
constexpr int64_t kCols = 128;

struct Width
{
    const char* name;
    at::ScalarType weight_type; // the half weight goes to 8 bits, the float one to 4
    // The operator takes this scalar type while direct library calls take the enum below, so the
    // two must name the same width in each table row.
    c10::ScalarType quant_type;
    QuantType quant;
    // Bytes in one quantized row: 128 for int8, but 64 for int4, where two weights share a byte.
    int64_t row_bytes;
};

Width const kWidths[] = {
    {"int8 of half", at::kHalf, at::kChar, QuantType::Int8, kCols},
    {"int4 of float", at::kFloat, at::kQUInt4x2, QuantType::PackedInt4, kCols / 2},
};

// E experts of random columns, expert e scaled by 4^e so that each has scales of its own.
at::Tensor weights(int64_t experts, at::ScalarType type, bool stacked)
{
    // The fixed seed makes repeated calls with the same arguments return identical tensors.
    at::manual_seed(7);
    at::Tensor w = at::randn({experts, kRows, kCols});
    for (int64_t e = 0; e < experts; ++e)
    {
        // w[e] is a view, so the in-place multiply changes the stack itself. For three experts the
        // factors are 1, 4 and 16.
        w[e].mul_(static_cast<double>(int64_t{1} << (2 * e)));
    }
    w = w.to(type);
    // The single matrix is expert 0, whose factor is 1, so it equals the first slice of the stack
    // built with the same arguments.
    return stacked ? w : w[0].contiguous();
}

// The test parameter is the compute capability as an integer, such as 80, and also serves as the
// explicit architecture argument of direct library calls.
class WeightOperators : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        simcuda::reset();
        simcuda::set_devices({simcuda::architecture(GetParam())});
    }
    void TearDown() override
    {
        simcuda::reset();
    }
};

TEST_P(WeightOperators, QuantWeightsShapesTypesAndListLength)
{
    for (Width const& w : kWidths)
    {
        for (bool stacked : {false, true})
        {
            at::Tensor const weight = weights(3, w.weight_type, stacked);
            // Shapes count bytes, not weights: a stacked int4 result is {3, 64, 64}. Scales have
            // one entry per column of each expert, so they stay {3, 128} for both widths.
            std::vector<int64_t> const quantized
                = stacked ? std::vector<int64_t>{3, kRows, w.row_bytes} : std::vector<int64_t>{kRows, w.row_bytes};
            std::vector<int64_t> const scales = stacked ? std::vector<int64_t>{3, kCols} : std::vector<int64_t>{kCols};
            for (bool unprocessed : {false, true})
            {
                std::string const label = std::string(w.name) + (stacked ? ", rank 3" : ", rank 2")
                    + (unprocessed ? ", with unprocessed" : "");
                std::vector<at::Tensor> const out
                    = symmetric_quantize_last_axis_of_tensor(weight, w.quant_type, unprocessed);
                // Fatal on mismatch, because the loop below finds the scales by their position in
                // the list.
                ASSERT_EQ(out.size(), unprocessed ? 3u : 2u) << label;
                for (size_t i = 0; i < out.size(); ++i)
                {
                    // Scales come last: index 1 of two tensors, or index 2 of three when the
                    // unprocessed bytes are also returned.
                    bool const is_scale = i + 1 == out.size();
                    EXPECT_EQ(out[i].sizes().vec(), is_scale ? scales : quantized) << label << ", tensor " << i;
                    // Packed int4 is also returned as plain int8 bytes, not as the quantized type
                    // requested; scales keep the element type of the input weight.
                    EXPECT_EQ(out[i].scalar_type(), is_scale ? w.weight_type : at::kChar) << label << ", tensor " << i;
                    EXPECT_TRUE(out[i].device().is_cpu()) << label;
                    EXPECT_TRUE(out[i].is_contiguous()) << label;
                    EXPECT_FALSE(out[i].requires_grad()) << label;
                }
            }
        }
    }
}

// Each expert of a stack gets its own scales and the bytes of quantizing and
// preprocessing it alone.
TEST_P(WeightOperators, EveryExpertIsQuantizedAndRearrangedOnItsOwn)
{
    for (Width const& w : kWidths)
    {
        at::Tensor const weight = weights(3, w.weight_type, true);
        // With the last argument true the list is unprocessed bytes, processed bytes, scales,
        // which is the order the indices 0, 1 and 2 below rely on.
        std::vector<at::Tensor> const out = symmetric_quantize_last_axis_of_tensor(weight, w.quant_type, true);
        for (int64_t e = 0; e < 3; ++e)
        {
            // The library reads through a raw pointer, so the slice must be dense and row-major.
            at::Tensor const slice = weight[e].contiguous();
            at::Tensor processed = at::empty({kRows, w.row_bytes}, at::kChar);
            at::Tensor unprocessed = at::empty_like(processed);
            at::Tensor scales = at::empty({kCols}, w.weight_type);
            // The library's shape counts weights, {64, 128} for both widths, although the int4
            // buffers have only 64 bytes per row.
            std::vector<size_t> const shape{kRows, kCols};
            if (w.weight_type == at::kFloat)
            {
                marrowcore::symmetric_quantize<float, float>(processed.data_ptr<int8_t>(),
                    unprocessed.data_ptr<int8_t>(), scales.data_ptr<float>(), slice.data_ptr<float>(), shape, w.quant);
            }
            else
            {
                // ATen's half and the CUDA __half are distinct C++ types, hence the casts from
                // untyped pointers.
                marrowcore::symmetric_quantize<__half, __half>(processed.data_ptr<int8_t>(),
                    unprocessed.data_ptr<int8_t>(), static_cast<__half*>(scales.data_ptr()),
                    static_cast<const __half*>(slice.data_ptr()), shape, w.quant);
            }
            at::Tensor rearranged = at::empty_like(unprocessed);
            // A second route to the processed bytes: it starts from the operator's own unprocessed
            // slice and is given the architecture explicitly. The column count is again in
            // weights, with the int4 flag telling that they are packed.
            marrowcore::preprocess_weights(rearranged.data_ptr<int8_t>(), out[0][e].contiguous().data_ptr<int8_t>(),
                kRows, kCols, w.quant == QuantType::PackedInt4, GetParam());

            std::string const label = std::string(w.name) + ", expert " + std::to_string(e);
            // Exact equality is intended. The differing expert factors make scales shared between
            // experts, or taken from the wrong one, show up here.
            EXPECT_TRUE(at::equal(out[2][e], scales)) << label;
            EXPECT_TRUE(at::equal(out[0][e], unprocessed)) << label;
            EXPECT_TRUE(at::equal(out[1][e], processed)) << label;
            EXPECT_TRUE(at::equal(out[1][e], rearranged)) << label;
        }
    }
}

// preprocess_weights of the unprocessed result is the processed one, for both
// widths (a packed byte holds two weights), both ranks and either byte type.
TEST_P(WeightOperators, PreprocessWeightsOfUnprocessedIsProcessed)
{
    for (Width const& w : kWidths)
    {
        for (bool stacked : {false, true})
        {
            std::string const label = std::string(w.name) + (stacked ? ", rank 3" : ", rank 2");
            std::vector<at::Tensor> const out
                = symmetric_quantize_last_axis_of_tensor(weights(3, w.weight_type, stacked), w.quant_type, true);
            // The flag has to be passed along, since a tensor of int8 bytes does not reveal
            // whether each byte holds one weight or two.
            bool const is_int4 = w.quant == QuantType::PackedInt4;
            at::Tensor const signed_bytes = preprocess_weights_cuda(out[0], is_int4);
            EXPECT_EQ(signed_bytes.scalar_type(), at::kChar) << label;
            EXPECT_EQ(signed_bytes.sizes(), out[0].sizes()) << label;
            EXPECT_TRUE(at::equal(signed_bytes, out[1])) << label;

            // The view reinterprets the same bits without converting values, so a byte of -1 is
            // seen as 255.
            at::Tensor const unsigned_bytes = preprocess_weights_cuda(out[0].view(at::kByte), is_int4);
            EXPECT_EQ(unsigned_bytes.scalar_type(), at::kByte) << label;
            // Viewed as signed again so that both sides of the comparison have the same element
            // type.
            EXPECT_TRUE(at::equal(unsigned_bytes.view(at::kChar), out[1])) << label;
        }
    }
}

// A stack of no matrices is refused exactly when one matrix of its shape is,
// and otherwise gives an empty stack.
TEST_P(WeightOperators, PreprocessWeightsOfNoMatricesAppliesTheShapeRules)
{
    // The list has to include a refused shape, 3 x 5, and an accepted one, kRows x kCols; the two
    // checks after the loop pin these down for int8.
    std::vector<std::vector<int64_t>> const matrices{{3, 5}, {48, 64}, {64, 96}, {kRows, kCols}};
    for (std::vector<int64_t> const& matrix : matrices)
    {
        for (bool is_int4 : {false, true})
        {
            auto text = [&](int64_t experts)
            {
                return marrow_test::failure_text([&] {
                    (void) preprocess_weights_cuda(at::zeros({experts, matrix[0], matrix[1]}, at::kChar), is_int4);
                });
            };
            // Comparing texts covers both outcomes: two refusals must carry the same message, and
            // two accepted calls both give "<no exception>".
            EXPECT_EQ(text(0), text(1)) << matrix[0] << " x " << matrix[1] << ", is_int4 " << is_int4;
        }
    }
    // Without this check the loop above would also pass if no shape were ever refused.
    EXPECT_NE(marrow_test::failure_text([] { (void) preprocess_weights_cuda(at::zeros({1, 3, 5}, at::kChar), false); }),
        "<no exception>");
    at::Tensor const none = preprocess_weights_cuda(at::zeros({0, kRows, kCols}, at::kChar), false);
    EXPECT_EQ(none.sizes().vec(), (std::vector<int64_t>{0, kRows, kCols}));
}

// Each TEST_P runs once per architecture, with names ending in sm80, sm75 or sm70.
INSTANTIATE_TEST_SUITE_P(Architectures, WeightOperators, ::testing::Values(80, 75, 70),
    [](const ::testing::TestParamInfo<int>& info) { return "sm" + std::to_string(info.param); });

// On 9.0 valid calls end in the preprocessing's architecture refusal; invalid
// ones still fail their own checks first.
TEST(WeightOperatorsOnHopper, UnsupportedArchAfterTheOperatorsOwnChecks)
{
    simcuda::ScopedReset const reset;
    simcuda::set_devices({simcuda::architecture(90)});
    std::string const head = "[MC][ERROR] Unsupported Arch Assertion fail: ";
    // The expected text includes a source line number, so moving that assertion within
    // cutlass_preprocessors.cc means updating this string.
    std::string const tail = "cutlass_kernels/cutlass_preprocessors.cc:125 \n";
    for (std::string const& text :
        {marrow_test::failure_text(
             [] { (void) symmetric_quantize_last_axis_of_tensor(weights(1, at::kHalf, false), at::kChar, false); }),
            marrow_test::failure_text(
                [] { (void) preprocess_weights_cuda(at::zeros({kRows, kCols}, at::kChar), false); })})
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_TRUE(operator_testing::ends_with(text, tail)) << text;
    }
    // The float weight is a supported input, leaving the quantization type as the only invalid
    // argument. An architecture check that ran earlier would give a different message.
    EXPECT_EQ(operator_testing::check_failure(
                  [] { (void) symmetric_quantize_last_axis_of_tensor(at::zeros({kRows, kCols}), at::kByte, false); })
                  .message,
        "Must be int4 or int8 quantization");
    // at::zeros without a type gives floats, which the preprocessing operator refuses before it
    // looks at the architecture.
    EXPECT_EQ(
        operator_testing::check_failure([] { (void) preprocess_weights_cuda(at::zeros({kRows, kCols}), false); })
            .message,
        "Invalid datatype. origin_weight must be int8 or uint8");
}

} // namespace
