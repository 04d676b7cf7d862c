#pragma once

// Test support for the operator bodies: tensors that the framework takes for
// CUDA tensors (over simulated-device or host memory), tensors sharing memory
// with them, and the message and place of a check failure.

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>
#include <c10/core/TensorImpl.h>
#include <c10/util/Exception.h>

#include <functional>
#include <string>
#include <vector>

namespace operator_testing {

// A tensor of CUDA device `device` over the memory at `data` (simulated-device
// memory, or host memory the test never lets a kernel read); default strides
// are contiguous.
inline at::Tensor cuda_tensor_at(void* data, const std::vector<int64_t>& sizes, at::ScalarType type,
    const std::vector<int64_t>& strides = {}, int device = 0)
{
    at::TensorMaker maker = at::for_blob(data, sizes);
    maker.options(at::TensorOptions().dtype(type)).target_device(at::Device(at::kCUDA, device));
    if (!strides.empty())
    {
        maker.strides(strides);
    }
    return maker.make_tensor();
}

// The same over host memory that is never read (the checks and plans read only
// metadata).
inline at::Tensor cuda_tensor(
    const std::vector<int64_t>& sizes, at::ScalarType type, const std::vector<int64_t>& strides = {}, int device = 0)
{
    static char blob[256];
    return cuda_tensor_at(blob, sizes, type, strides, device);
}

// A contiguous tensor of `sizes` and `type` in the storage of `base` (so the
// framework sees the two share memory), starting `offset` elements of `type`
// into it. Built without a kernel: the CUDA view kernels are not linked.
inline at::Tensor cuda_alias(const at::Tensor& base, const std::vector<int64_t>& sizes, at::ScalarType type,
    int64_t offset = 0)
{
    auto impl = c10::make_intrusive<c10::TensorImpl>(
        c10::Storage(base.storage()), base.key_set(), c10::scalarTypeToTypeMeta(type));
    impl->set_storage_offset(offset);
    impl->set_sizes_contiguous(sizes);
    return at::Tensor(std::move(impl));
}

// Where the framework's check failure was raised: the function, the source file
// and the line of its "Exception raised from <function> at <file>:<line>" text.
struct CheckFailure
{
    std::string message; // empty when the call did not fail the check
    std::string function;
    std::string file;
    int line = 0;
};

inline CheckFailure check_failure(const std::function<void()>& call)
{
    CheckFailure failure;
    try
    {
        call();
    }
    catch (c10::Error const& e)
    {
        failure.message = e.msg();
        std::string const what = e.what();
        std::string const from = "Exception raised from ";
        size_t const begin = what.find(from);
        size_t const at = what.find(" at ", begin);
        size_t const end = what.find(" (most recent call first)", at);
        if (begin != std::string::npos && at != std::string::npos && end != std::string::npos)
        {
            failure.function = what.substr(begin + from.size(), at - begin - from.size());
            std::string const place = what.substr(at + 4, end - at - 4);
            size_t const colon = place.rfind(':');
            failure.file = place.substr(0, colon);
            failure.line = std::stoi(place.substr(colon + 1));
        }
    }
    return failure;
}

inline bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace operator_testing
