// The weight operators' bodies, the workspace size and the GEMM operators'
// argument checks: host code over torch_cpu, with no CUDA call of its own but
// the compute-capability query.

#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "utils/cuda_utils.h"
#include "utils/torch_utils.h"

#include <ATen/MemoryOverlap.h>
#include <c10/util/Exception.h>
#include <torch/csrc/autograd/generated/variable_factories.h>

#include <cuda_fp16.h>

#include <algorithm>
#include <limits>

// Quantizes a matrix, or each matrix of a 3-D stack on its own, and returns the values with one
// scale per column. The results are new CPU tensors and the input is only read.
std::vector<at::Tensor> symmetric_quantize_last_axis_of_tensor(
    const at::Tensor& origin_weight, c10::ScalarType quant_type, bool return_unprocessed_quantized_tensor)
{
    MC_TORCH_CHECK_AT(!origin_weight.is_cuda(), 33, "weight must be a CPU tensor");
    // The loop below walks raw pointers with computed offsets, which is valid only for densely
    // stored data.
    MC_TORCH_CHECK_AT(origin_weight.is_contiguous(), 34, "weight must be contiguous");
    MC_TORCH_CHECK_AT(origin_weight.numel() != 0, 35, "weight should not be empty tensor");
    MC_TORCH_CHECK_AT(origin_weight.dim() == 2 || origin_weight.dim() == 3, 36,
        "Invalid dim. The dim of weight should be 2 or 3");
    c10::ScalarType const weight_type = origin_weight.scalar_type();
    MC_TORCH_CHECK_AT(weight_type == at::kHalf || weight_type == at::kFloat, 39,
        "Invalid datatype. Weight must be FP16 or FP32");
    MC_TORCH_CHECK_AT(quant_type == at::kChar || quant_type == at::kQUInt4x2, 40, "Must be int4 or int8 quantization");
    marrowcore::QuantType const quant = marrowcore::get_mc_quant_type(quant_type);

    bool const stacked = origin_weight.dim() == 3;
    int64_t const experts = stacked ? origin_weight.size(0) : 1;
    int64_t const rows = origin_weight.size(-2);
    int64_t const cols = origin_weight.size(-1);
    int64_t const bits = marrowcore::get_bits_in_quant_type(quant);
    // Bytes in one packed row: 4096 columns take 2048 bytes at 4 bits and 4096 bytes at 8 bits.
    int64_t const row_bytes = (bits * cols) >> 3;

    std::vector<int64_t> quantized_shape{rows, row_bytes};
    std::vector<int64_t> scale_shape{cols};
    if (stacked)
    {
        // A stack puts its matrix count in front, so 8 matrices yield {8, rows, row_bytes} for the
        // values and {8, cols} for the scales.
        quantized_shape.insert(quantized_shape.begin(), experts);
        scale_shape.insert(scale_shape.begin(), experts);
    }
    at::TensorOptions const host = at::TensorOptions().device(at::kCPU).requires_grad(false);
    // The element type is a plain byte even for 4-bit data, so the last dimension counts bytes,
    // not columns. The buffers start uninitialised and are filled by the loop.
    at::Tensor unprocessed = torch::empty(quantized_shape, host.dtype(at::kChar));
    at::Tensor processed = torch::empty_like(unprocessed);
    at::Tensor scales = torch::empty(scale_shape, host.dtype(weight_type));

    auto* const processed_data = static_cast<int8_t*>(processed.data_ptr());
    auto* const unprocessed_data = static_cast<int8_t*>(unprocessed.data_ptr());
    std::vector<size_t> const shape{static_cast<size_t>(rows), static_cast<size_t>(cols)};
    // Output advances in bytes and input in elements. With 3 rows, 4 columns and 4 bits, a matrix
    // is 6 bytes out and 12 elements in, so matrix 1 starts at byte 6, element 12 and scale 4.
    int64_t const matrix_bytes = rows * row_bytes;
    int64_t const matrix_elements = rows * cols;
    for (int64_t e = 0; e < experts; ++e)
    {
        // The scales were allocated with the weight's own type, so each branch uses one type for
        // both pointers.
        if (weight_type == at::kFloat)
        {
            marrowcore::symmetric_quantize<float, float>(processed_data + e * matrix_bytes,
                unprocessed_data + e * matrix_bytes, static_cast<float*>(scales.data_ptr()) + e * cols,
                static_cast<const float*>(origin_weight.data_ptr()) + e * matrix_elements, shape, quant);
        }
        else
        {
            marrowcore::symmetric_quantize<__half, __half>(processed_data + e * matrix_bytes,
                unprocessed_data + e * matrix_bytes, static_cast<__half*>(scales.data_ptr()) + e * cols,
                static_cast<const __half*>(origin_weight.data_ptr()) + e * matrix_elements, shape, quant);
        }
    }
    // The unprocessed tensor goes first when requested, which moves the processed one from index 0
    // to index 1.
    if (return_unprocessed_quantized_tensor)
    {
        return {unprocessed, processed, scales};
    }
    return {processed, scales};
}

// Rearranges already quantized weights for the kernels of the current device and returns a tensor
// of the same shape and type. The input stays untouched.
at::Tensor preprocess_weights_cuda(const at::Tensor& origin_weight, bool is_int4)
{
    MC_TORCH_CHECK_AT(!origin_weight.is_cuda(), 112, "origin_weight must be a CPU tensor");
    TORCH_CHECK(origin_weight.is_contiguous(), "origin_weight must be contiguous");
    TORCH_CHECK(origin_weight.scalar_type() == at::kChar || origin_weight.scalar_type() == at::kByte,
        "Invalid datatype. origin_weight must be int8 or uint8");
    TORCH_CHECK(origin_weight.dim() == 2 || origin_weight.dim() == 3,
        "Invalid dim. The dim of origin_weight should be 2 or 3");
    at::Tensor out = torch::empty_like(origin_weight);

    // Packed 4-bit weights hold two columns per byte.
    size_t const rows = static_cast<size_t>(origin_weight.size(-2));
    size_t const row_bytes = static_cast<size_t>(origin_weight.size(-1));
    // A 4-bit tensor whose last dimension is 2048 therefore describes 4096 columns, while byte
    // offsets keep using 2048.
    size_t const cols = is_int4 ? 2 * row_bytes : row_bytes;
    size_t const experts = origin_weight.dim() == 3 ? static_cast<size_t>(origin_weight.size(0)) : 1;
    // The architecture is passed to the preprocessing, so the result belongs to the kind of device
    // that is current now, even though all the data stays on the CPU.
    int const arch = current_sm_version();

    auto* const out_data = static_cast<int8_t*>(out.data_ptr());
    auto const* const in_data = static_cast<const int8_t*>(origin_weight.data_ptr());
    size_t const matrix_bytes = rows * row_bytes;
    for (size_t e = 0; e < experts; ++e)
    {
        marrowcore::preprocess_weights(
            out_data + e * matrix_bytes, in_data + e * matrix_bytes, rows, cols, is_int4, arch);
    }
    if (experts == 0)
    {
        // A stack of no matrices is refused for the shapes one matrix of it would be.
        std::vector<int8_t> matrix(matrix_bytes);
        // The scratch buffer is both source and destination and is then dropped; the call matters
        // only for the errors it may raise.
        marrowcore::preprocess_weights(matrix.data(), matrix.data(), rows, cols, is_int4, arch);
    }
    return out;
}

// Rounds m up to blocks of 32 and n up to blocks of 128, then counts 28 bytes per pair. For m =
// 100 and n = 300 that is 4 * 3 * 28 = 336, and a zero in either gives 0. Widening before the
// addition keeps sizes near the int limit from overflowing, and the clamp makes an oversized
// result saturate instead of wrapping.
int getWorkspaceSize(int m, int n, int k)
{
    (void) k;
    int64_t const bytes = ((int64_t{m} + 31) / 32) * ((int64_t{n} + 127) / 128) * 28;
    return static_cast<int>(std::clamp<int64_t>(
        bytes, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

namespace marrowcore {

namespace {

// Held as 64 bits so that comparisons with tensor sizes happen before any narrowing.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

bool is_fp16(const at::Tensor& t)
{
    return t.scalar_type() == at::kHalf;
}

bool is_byte(const at::Tensor& t)
{
    return t.scalar_type() == at::kChar || t.scalar_type() == at::kByte;
}

// The checks of the operands both GEMM operators take, in their order.
void check_input(const at::Tensor& input, bool check_rank)
{
    // Runs before the other operand checks, which compare their device with the input's; passing
    // here is what makes those operands CUDA tensors too.
    TORCH_CHECK(input.is_cuda(), "input must be a CUDA tensor");
    TORCH_CHECK(is_fp16(input), "Invalid datatype. Input must be FP16");
    TORCH_CHECK(input.is_contiguous(), "input must be contiguous");
    // The variant with caller-supplied sizes skips the rank test, since it takes m and k from its
    // arguments and not from the input's shape.
    if (check_rank)
    {
        TORCH_CHECK(input.dim() == 2 || input.dim() == 3, "Invalid dim. The dim of input should be 2 or 3");
    }
}

void check_weight(const at::Tensor& input, const at::Tensor& weight)
{
    TORCH_CHECK(weight.device() == input.device(), "weight must be on the device of input");
    TORCH_CHECK(is_byte(weight), "Invalid datatype. Weight must be int8 or uint8");
    TORCH_CHECK(weight.is_contiguous(), "weight must be contiguous");
}

void check_scale(const at::Tensor& input, const at::Tensor& scale)
{
    TORCH_CHECK(scale.device() == input.device(), "scale must be on the device of input");
    TORCH_CHECK(is_fp16(scale), "Invalid datatype. Scale must be FP16");
    TORCH_CHECK(scale.is_contiguous(), "scale must be contiguous");
}

// The GEMM writes output tiles while other threadblocks still read the operands,
// so the output may share no memory with them (as the framework sees it: views
// of one storage).
void check_no_overlap(const at::Tensor& output, const at::Tensor& operand, const char* name)
{
    // Only a definite "no overlap" passes, so partial, full and undecided results are all refused.
    TORCH_CHECK(
        at::get_overlap_status(output, operand) == at::MemOverlapStatus::No, "output must not overlap ", name);
}

} // namespace

// Derives the sizes from the tensor shapes and picks a route; it launches nothing and allocates no
// output. An input of {2, 10, 512} with weights of {512, 1024} gives m = 20, n = 1024, k = 512 and
// an output shape of {2, 10, 1024}.
W8A16GemmPlan plan_w8_a16_gemm(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale)
{
    check_input(input, true);
    check_weight(input, weight);
    TORCH_CHECK(weight.dim() == 2, "Invalid dim. The dim of weight should be 2");
    TORCH_CHECK(weight.size(0) == input.size(-1), "weight rows must equal the last dim of input");
    check_scale(input, scale);
    int64_t const n = weight.size(-1);
    TORCH_CHECK(scale.numel() == n, "scale must hold one value per output column");

    // The two leading dimensions of a 3-D input fold into rows, which works because the input was
    // checked to be contiguous.
    int64_t const m = input.dim() == 2 ? input.size(0) : input.size(0) * input.size(1);
    int64_t const k = input.size(-1);
    // Must come before the casts below, which would otherwise cut off larger values.
    TORCH_CHECK(m <= kInt32Max && n <= kInt32Max && k <= kInt32Max, "GEMM sizes must fit in 32 bits");

    W8A16GemmPlan plan;
    plan.m = static_cast<int32_t>(m);
    plan.n = static_cast<int32_t>(n);
    plan.k = static_cast<int32_t>(k);
    plan.output_shape = input.dim() == 2 ? std::vector<int64_t>{m, n}
                                         : std::vector<int64_t>{input.size(0), input.size(1), n};
    // The route depends on the row count alone.
    plan.route = w8_a16_gemm_route(m);
    return plan;
}

// Takes m, n and k from the caller and checks only that each buffer is large enough, so shapes may
// differ and tensors may be larger than needed. The output already exists, so output_shape is not
// set here.
W8A16GemmPlan plan_w8_a16_gemm_(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    const at::Tensor& output, int64_t m, int64_t n, int64_t k)
{
    check_input(input, false);
    check_weight(input, weight);
    check_scale(input, scale);
    TORCH_CHECK(output.device() == input.device(), "output must be on the device of input");
    TORCH_CHECK(is_fp16(output), "Invalid datatype. Output must be FP16");
    TORCH_CHECK(output.is_contiguous(), "output must be contiguous");
    auto const in_range = [](int64_t v) { return v >= 0 && v <= kInt32Max; };
    // Has to precede the size products: with factors limited to 2^31 - 1, m * k stays below 2^62
    // and cannot overflow 64 bits.
    TORCH_CHECK(in_range(m) && in_range(n) && in_range(k), "m, n and k must be in [0, 2^31 - 1]");
    TORCH_CHECK(input.numel() >= m * k, "input is smaller than m x k");
    TORCH_CHECK(weight.numel() >= k * n, "weight is smaller than k x n");
    TORCH_CHECK(scale.numel() >= n, "scale is smaller than n");
    TORCH_CHECK(output.numel() >= m * n, "output is smaller than m x n");
    check_no_overlap(output, input, "input");
    check_no_overlap(output, weight, "weight");
    check_no_overlap(output, scale, "scale");

    W8A16GemmPlan plan;
    plan.m = static_cast<int32_t>(m);
    plan.n = static_cast<int32_t>(n);
    plan.k = static_cast<int32_t>(k);
    // This variant fixes the route and does not consult w8_a16_gemm_route, whatever m is.
    plan.route = W8A16Route::MixedGemm;
    return plan;
}

// Collects raw device pointers and the planned sizes. The pointers hold no reference to the
// tensors, so the caller must keep those alive while the result is in use. Signed and unsigned
// weights both pass is_byte and are viewed as uint8_t here, with their bits unchanged.
W8A16Gemm w8_a16_gemm_operands(const at::Tensor& input, const at::Tensor& weight, const at::Tensor& scale,
    const at::Tensor& output, const W8A16GemmPlan& plan)
{
    return W8A16Gemm{static_cast<const __half*>(input.data_ptr()), static_cast<const uint8_t*>(weight.data_ptr()),
        static_cast<const __half*>(scale.data_ptr()), static_cast<__half*>(output.data_ptr()), plan.m, plan.n, plan.k};
}

} // namespace marrowcore
