// The simulated runtime with kernels compiled by nvcc: registration, <<<>>>
// launches and what the embedded device image tells.

#include "simcuda.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace simtest {

struct Params
{
    int a;
    double b;
    char tag[13];
};

template <typename T, int N>
__global__ void scale_kernel(Params p, T* out, int n)
{
    if (threadIdx.x < N && out != nullptr)
    {
        out[threadIdx.x] = static_cast<T>(p.a * n + p.b);
    }
}

__global__ void shared_kernel(float* x)
{
    __shared__ float buffer[300];
    buffer[threadIdx.x] = x[threadIdx.x];
    __syncthreads();
    x[threadIdx.x] = buffer[299 - threadIdx.x];
}

template __global__ void scale_kernel<float, 4>(Params, float*, int);

} // namespace simtest

const void* compressed_kernel_address();
void launch_compressed_kernel(int a, short s, double d);

namespace {

const void* const kScaleFloat = reinterpret_cast<const void*>(&simtest::scale_kernel<float, 4>);
const void* const kShared = reinterpret_cast<const void*>(&simtest::shared_kernel);

// A device that runs the test's own images (built for one or more architectures).
void use_device_with_image(const void* kernel)
{
    std::vector<int> const archs = simcuda::image_architectures(kernel);
    ASSERT_FALSE(archs.empty());
    simcuda::set_devices({simcuda::architecture(archs.front())});
}

TEST(SimcudaLaunch, RecordsNameGeometryAndParameterBlockOfTemplateKernel)
{
    simcuda::ScopedReset sim;
    EXPECT_EQ(simcuda::kernel_name(kScaleFloat), "_ZN7simtest12scale_kernelIfLi4EEEvNS_6ParamsEPT_i");
    use_device_with_image(kScaleFloat);

    simtest::Params p;
    std::memset(&p, 0, sizeof(p));
    p.a = 3;
    p.b = 2.5;
    std::strcpy(p.tag, "twelve chars");
    auto* const out = reinterpret_cast<float*>(0x1000);
    auto const stream = reinterpret_cast<cudaStream_t>(0x5a);
    simtest::scale_kernel<float, 4><<<dim3(3, 2, 1), dim3(64, 2, 1), 512, stream>>>(p, out, 7);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    simtest::scale_kernel<int, 8><<<5, 32>>>(p, nullptr, -1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    std::vector<simcuda::Launch> const l = simcuda::launches();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].function, kScaleFloat);
    EXPECT_EQ(l[0].name, "_ZN7simtest12scale_kernelIfLi4EEEvNS_6ParamsEPT_i");
    EXPECT_EQ(l[0].demangled, "void simtest::scale_kernel<float, 4>(simtest::Params, float*, int)");
    EXPECT_EQ(l[0].status, cudaSuccess);
    EXPECT_EQ(l[0].device, 0);
    EXPECT_EQ(l[0].grid.x, 3u);
    EXPECT_EQ(l[0].grid.y, 2u);
    EXPECT_EQ(l[0].grid.z, 1u);
    EXPECT_EQ(l[0].block.x, 64u);
    EXPECT_EQ(l[0].block.y, 2u);
    EXPECT_EQ(l[0].block.z, 1u);
    EXPECT_EQ(l[0].shared_memory, 512u);
    EXPECT_EQ(l[0].stream, stream);

    // The layout comes from the image's parameter table: the 32-byte struct,
    // then the pointer at 32 and the int at 40.
    ASSERT_TRUE(l[0].parameters_known);
    ASSERT_EQ(l[0].parameters.size(), 3u);
    size_t const offsets[] = {0, 32, 40};
    size_t const sizes[] = {sizeof(simtest::Params), sizeof(float*), sizeof(int)};
    for (size_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(l[0].parameters[i].offset, offsets[i]) << i;
        EXPECT_EQ(l[0].parameters[i].size, sizes[i]) << i;
    }
    ASSERT_EQ(l[0].parameter_block.size(), 44u);
    EXPECT_EQ(std::memcmp(l[0].parameter_block.data(), &p, sizeof(p)), 0);
    EXPECT_EQ(l[0].argument<float*>(1), out);
    EXPECT_EQ(l[0].argument<int>(2), 7);
    EXPECT_STREQ(l[0].argument<simtest::Params>(0).tag, "twelve chars");
    EXPECT_THROW(l[0].argument<double>(2), std::logic_error);

    // Defaults of <<<g, b>>>: no dynamic shared memory, the null stream.
    EXPECT_EQ(l[1].demangled, "void simtest::scale_kernel<int, 8>(simtest::Params, int*, int)");
    EXPECT_EQ(l[1].grid.x, 5u);
    EXPECT_EQ(l[1].block.x, 32u);
    EXPECT_EQ(l[1].shared_memory, 0u);
    EXPECT_EQ(l[1].stream, nullptr);
    EXPECT_EQ(l[1].argument<int*>(1), nullptr);
    EXPECT_EQ(l[1].argument<int>(2), -1);
    EXPECT_EQ(simcuda::call_count("cudaLaunchKernel"), 2);
}

TEST(SimcudaLaunch, RefusalsSetTheLastError)
{
    simcuda::ScopedReset sim;
    use_device_with_image(kScaleFloat);
    simtest::Params p{};

    // Zero blocks, too many threads: invalid configuration, reported once.
    simtest::scale_kernel<float, 4><<<0, 128>>>(p, nullptr, 1);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    simtest::scale_kernel<float, 4><<<1, 2048>>>(p, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);

    // Dynamic shared memory above 48 KiB needs the kernel's limit raised first.
    simtest::scale_kernel<float, 4><<<1, 128, 64 * 1024>>>(p, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFuncSetAttribute(kScaleFloat, cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024), cudaSuccess);
    simtest::scale_kernel<float, 4><<<1, 128, 64 * 1024>>>(p, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // Registers: 1024 threads of 128 registers need twice the block's 64 K.
    simcuda::set_registers("scale_kernel<float", 128);
    simtest::scale_kernel<float, 4><<<1, 1024>>>(p, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);

    // An injected failure on the <<<>>> path.
    simcuda::fail("cudaLaunchKernel", cudaErrorLaunchFailure, 1);
    simtest::scale_kernel<float, 4><<<1, 32>>>(p, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);

    // An address that is no registered kernel.
    int not_a_kernel = 0;
    EXPECT_EQ(cudaLaunchKernel(&not_a_kernel, dim3(1), dim3(1), nullptr, 0, nullptr), cudaErrorInvalidDeviceFunction);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);

    std::vector<cudaError_t> statuses;
    for (const simcuda::Launch& l : simcuda::launches())
    {
        statuses.push_back(l.status);
    }
    std::vector<cudaError_t> const expected = {cudaErrorInvalidConfiguration, cudaErrorInvalidConfiguration,
        cudaErrorInvalidValue, cudaSuccess, cudaErrorLaunchOutOfResources, cudaErrorLaunchFailure,
        cudaErrorInvalidDeviceFunction};
    EXPECT_EQ(statuses, expected);
}

TEST(SimcudaImages, KernelWithoutImageForTheDeviceIsRefused)
{
    simcuda::ScopedReset sim;
    // No CUDA 13 image targets 7.0.
    simcuda::set_devices({simcuda::architecture(70)});
    int blocks = -1;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kScaleFloat, 128, 0, 0),
              cudaErrorNoKernelImageForDevice);
    EXPECT_EQ(blocks, -1);
    EXPECT_EQ(cudaFuncSetAttribute(kScaleFloat, cudaFuncAttributeMaxDynamicSharedMemorySize, 60000),
              cudaErrorNoKernelImageForDevice);
    simtest::scale_kernel<float, 4><<<1, 32>>>(simtest::Params{}, nullptr, 1);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);

    simcuda::set_image_check(false);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kScaleFloat, 128, 0, 0), cudaSuccess);
    EXPECT_EQ(blocks, 16);
}

TEST(SimcudaImages, DeviceRunsTheNewestImageOfItsMajorVersion)
{
    std::vector<int> const archs = simcuda::image_architectures(kShared);
    for (int const sm : {75, 80, 86, 89, 90})
    {
        SCOPED_TRACE(sm);
        simcuda::ScopedReset sim;
        simcuda::set_devices({simcuda::architecture(sm)});
        int expected = 0;
        for (int const a : archs)
        {
            if (a / 10 == sm / 10 && a <= sm)
            {
                expected = std::max(expected, a);
            }
        }
        cudaFuncAttributes attr;
        cudaError_t const status = cudaFuncGetAttributes(&attr, kShared);
        if (expected == 0)
        {
            EXPECT_EQ(status, cudaErrorNoKernelImageForDevice);
        }
        else
        {
            ASSERT_EQ(status, cudaSuccess);
            EXPECT_EQ(attr.binaryVersion, expected);
        }
    }
}

TEST(SimcudaImages, StaticSharedMemoryComesFromTheImage)
{
    simcuda::ScopedReset sim;
    use_device_with_image(kShared);
    simcuda::set_registers("shared_kernel", 40);
    cudaFuncAttributes attr;
    ASSERT_EQ(cudaFuncGetAttributes(&attr, kShared), cudaSuccess);
    EXPECT_EQ(attr.sharedSizeBytes, 1200u);
    EXPECT_EQ(attr.numRegs, 40);
    EXPECT_EQ(attr.binaryVersion, simcuda::image_architectures(kShared).front());
    EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 48 * 1024 - 1200);

    // The opt-in limit counts the static part.
    int const optin = static_cast<int>(simcuda::device(0).shared_memory_per_block_optin);
    EXPECT_EQ(cudaFuncSetAttribute(kShared, cudaFuncAttributeMaxDynamicSharedMemorySize, optin - 1200 + 1),
              cudaErrorInvalidValue);
    EXPECT_EQ(cudaFuncSetAttribute(kShared, cudaFuncAttributeMaxDynamicSharedMemorySize, optin - 1200), cudaSuccess);
    std::vector<simcuda::FuncAttributeCall> const calls = simcuda::func_attribute_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].demangled, "simtest::shared_kernel(float*)");
    EXPECT_EQ(calls[0].attribute, cudaFuncAttributeMaxDynamicSharedMemorySize);
    EXPECT_EQ(calls[0].value, optin - 1200 + 1);
    EXPECT_EQ(calls[0].status, cudaErrorInvalidValue);
    EXPECT_EQ(calls[1].status, cudaSuccess);
}

TEST(SimcudaImages, CompressedImageGivesArchitecturesButParametersComeFromTheTable)
{
    simcuda::ScopedReset sim;
    const void* const kernel = compressed_kernel_address();
    EXPECT_EQ(simcuda::image_architectures(kernel), simcuda::image_architectures(kScaleFloat));
    use_device_with_image(kernel);
    launch_compressed_kernel(7, -2, 0.5);
    simcuda::set_parameter_sizes("compressed_kernel(int", {sizeof(int), sizeof(short), sizeof(double)});
    launch_compressed_kernel(7, -2, 0.5);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    std::vector<simcuda::Launch> const l = simcuda::launches();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].demangled, "compressed_kernel(int, short, double)");
    EXPECT_FALSE(l[0].parameters_known);
    EXPECT_TRUE(l[0].parameter_block.empty());
    // Each parameter at the next offset aligned to its size.
    ASSERT_TRUE(l[1].parameters_known);
    ASSERT_EQ(l[1].parameters.size(), 3u);
    EXPECT_EQ(l[1].parameters[1].offset, 4u);
    EXPECT_EQ(l[1].parameters[2].offset, 8u);
    EXPECT_EQ(l[1].parameter_block.size(), 16u);
    EXPECT_EQ(l[1].argument<int>(0), 7);
    EXPECT_EQ(l[1].argument<short>(1), -2);
    EXPECT_EQ(l[1].argument<double>(2), 0.5);

    // The architecture check still applies.
    simcuda::set_devices({simcuda::architecture(70)});
    launch_compressed_kernel(7, -2, 0.5);
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
}

} // namespace
