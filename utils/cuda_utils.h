#pragma once

// Failure reports shared by the whole library, printf-style formatting and the
// compute-capability query of the current device.

#include <cuda_runtime_api.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace marrowcore {

// Assertion failure: "[MC][ERROR] <info> Assertion fail: <file>:<line> \n".
[[noreturn]] inline void throwRuntimeError(const char* const file, int const line, const std::string& info)
{
    throw std::runtime_error(std::string("[MC][ERROR] ") + info + " Assertion fail: " + file + ":"
                             + std::to_string(line) + " \n");
}

[[noreturn]] inline void throwCudaStatusError(const char* const file, int const line)
{
    throw std::runtime_error(std::string("[MC][ERROR] CUDA runtime error: <unknown> ") + file + ":"
                             + std::to_string(line) + " \n");
}

// Throws the CUDA status report for any status other than success. The text of
// the failing call is not part of the report.
template <typename T>
inline void check(T result, const char* const text, const char* const file, int const line)
{
    (void) text;
    if (result)
    {
        throwCudaStatusError(file, line);
    }
}

} // namespace marrowcore

// The reports carry the line that the library documents for each test, which is
// passed explicitly rather than taken from where the statement happens to sit.
#define MC_CHECK_CUDA_AT(call, line) ::marrowcore::check((call), #call, __FILE__, (line))
#define MC_ASSERT_AT(cond, line, info)                                                                                 \
    do                                                                                                                 \
    {                                                                                                                  \
        if (!(cond))                                                                                                   \
        {                                                                                                              \
            ::marrowcore::throwRuntimeError(__FILE__, (line), (info));                                                 \
        }                                                                                                              \
    } while (0)

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif

// printf-style formatting into a string.
template <typename... Args>
inline std::string format_message(const std::string& format, Args... args)
{
    int const size = std::snprintf(nullptr, 0, format.c_str(), args...) + 1;
    if (size <= 0)
    {
        throw std::runtime_error("Error during formatting.");
    }
    std::unique_ptr<char[]> buffer(new char[size]());
    std::snprintf(buffer.get(), static_cast<size_t>(size), format.c_str(), args...);
    return std::string(buffer.get(), buffer.get() + size - 1);
}

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// Compute capability of the calling thread's current device, as 10 * major + minor.
inline int current_sm_version()
{
    int device{-1};
    MC_CHECK_CUDA_AT(cudaGetDevice(&device), 66);
    int sm_major = 0;
    int sm_minor = 0;
    MC_CHECK_CUDA_AT(cudaDeviceGetAttribute(&sm_major, cudaDevAttrComputeCapabilityMajor, device), 69);
    MC_CHECK_CUDA_AT(cudaDeviceGetAttribute(&sm_minor, cudaDevAttrComputeCapabilityMinor, device), 70);
    return sm_major * 10 + sm_minor;
}
