#pragma once

// For tests that need a real GPU: MARROW_REQUIRE_GPU() at the top of a test
// skips it, with the reason, when the CUDA runtime finds no device.

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <string>

namespace marrow_test {

// Why the CUDA runtime cannot run device code here; empty when it can.
inline std::string no_gpu_reason()
{
    int count = 0;
    cudaError_t const status = cudaGetDeviceCount(&count);
    if (status != cudaSuccess)
    {
        return "cudaGetDeviceCount returned " + std::to_string(static_cast<int>(status)) + " ("
            + cudaGetErrorName(status) + ": " + cudaGetErrorString(status) + ")";
    }
    if (count <= 0)
    {
        return "cudaGetDeviceCount found no device";
    }
    return std::string();
}

} // namespace marrow_test

#define MARROW_REQUIRE_GPU()                                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        std::string const marrow_no_gpu_reason_ = ::marrow_test::no_gpu_reason();                                     \
        if (!marrow_no_gpu_reason_.empty())                                                                            \
        {                                                                                                              \
            GTEST_SKIP() << "no CUDA device: " << marrow_no_gpu_reason_;                                               \
        }                                                                                                              \
    } while (0)
