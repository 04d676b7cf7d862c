// The simulated runtime's configuration, occupancy, errors and threads, with
// kernels registered the way nvcc's generated code registers them but from
// modules that carry no device image.

#include "simcuda.h"
#include "support/gpu.h"

#include <fatbinary_section.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>
#include <vector>

extern "C" {
// These hooks are declared here by hand because no nvcc-generated host code supplies them in this
// test. They are used in a fixed order: the first returns a handle, each kernel is registered
// against that handle, and the End call closes the module.
void** __cudaRegisterFatBinary(void* fat_cubin);
void __cudaRegisterFatBinaryEnd(void** handle);
void __cudaRegisterFunction(void** handle, const char* host_function, char* device_function, const char* device_name,
                            int thread_limit, uint3* tid, uint3* bid, dim3* block, dim3* grid, int* warp_size);
}

namespace {

// Registers `address` as the host side of kernel `mangled`, in a module whose
// wrapper points at no fat binary.
const void* register_kernel(const void* address, const char* mangled)
{
    // The wrapper is static so that its address stays valid after the function returns. Its null
    // data pointer means the module's images are unknown, so the image check lets the kernel
    // through on every architecture the tests configure.
    static __fatBinC_Wrapper_t wrapper = {FATBINC_MAGIC, FATBINC_VERSION, nullptr, nullptr};
    void** handle = __cudaRegisterFatBinary(&wrapper);
    // The mangled name is passed both as device function and as device name; the const_cast only
    // satisfies the hook's non-const parameter. The thread limit of -1 and the null pointers leave
    // the optional launch bounds unspecified.
    __cudaRegisterFunction(handle, static_cast<const char*>(address), const_cast<char*>(mangled), mangled, -1, nullptr,
                           nullptr, nullptr, nullptr, nullptr);
    __cudaRegisterFatBinaryEnd(handle);
    return address;
}

// Only the address of this byte matters: it is the key under which the kernel is registered, and
// nothing is called through it.
char g_occupancy_stub;
// Registration happens during static initialization, before any test body runs. Since reset()
// keeps registrations, this one serves every test below.
const void* const kOccupancyKernel = register_kernel(&g_occupancy_stub, "_Z16occupancy_kernelv");

// One row of the occupancy table: a device, a kernel configuration and the block count expected
// from both occupancy entry points.
struct OccupancyCase
{
    // Compute capability in the form architecture() takes, 75 for 7.5.
    int sm;
    int threads;
    size_t dynamic_shared;
    int raise_to;           // maximum dynamic shared memory set first; 0: left at its default
    // Compared only when raise_to is above 0.
    cudaError_t raise_status;
    // Registers per thread, given to the simulation through set_registers because the module has
    // no image to read them from.
    int registers;
    int expected;
};

// Each row is decided by the tightest limit. With 9.0 and 98560 bytes, a block takes 99584 bytes
// with the reserved 1024; two need 199168 of 233472 and a third does not fit, so 2. With 7.5 and
// no shared memory, 1024 / 128 threads gives 8. With 8.6 and 32 threads, 1536 / 32 would allow 48,
// but the block limit caps it at 16.
TEST(SimcudaOccupancy, BlocksPerMultiprocessorFollowTheArchitectureLimits)
{
    OccupancyCase const cases[] = {
        // 7.0: 96 KiB per SM, 256-byte granules, no reserved memory.
        {70, 128, 65792, 65792, cudaSuccess, 32, 1},
        {70, 128, 41216, 0, cudaSuccess, 32, 2},
        // 7.5: 64 KiB per SM and per block, 1024 threads per SM.
        {75, 128, 49408, 49408, cudaSuccess, 32, 1},
        {75, 128, 49408, 65537, cudaErrorInvalidValue, 32, 0},
        {75, 128, 24832, 0, cudaSuccess, 32, 2},
        {75, 128, 0, 0, cudaSuccess, 32, 8},
        // 8.0: 164 KiB per SM, 1 KiB reserved per block, 128-byte granules.
        {80, 128, 98560, 98560, cudaSuccess, 32, 1},
        {80, 128, 98560, 0, cudaSuccess, 32, 0},   // above the default 48 KiB: like the runtime, 0
        {80, 128, 37120, 0, cudaSuccess, 32, 4},
        {80, 128, 32512, 0, cudaSuccess, 32, 5},   // 33536 bytes a block, 5 fit
        {80, 128, 32513, 0, cudaSuccess, 32, 4},   // rounded up to 33664, 5 no longer fit
        {80, 256, 0, 0, cudaSuccess, 128, 2},      // registers: 4 warps per sub-partition
        {80, 128, 0, 0, cudaSuccess, 0, 16},       // warps: 64 per SM
        {80, 1024, 0, 0, cudaSuccess, 255, 0},     // 256 K registers for one block
        // 8.6 and 8.9: 100 KiB per SM, 99 KiB opt-in, 1536 threads; 16 and 24 blocks.
        {86, 128, 98560, 98560, cudaSuccess, 32, 1},
        {86, 128, 98560, 101377, cudaErrorInvalidValue, 32, 0},
        {86, 32, 0, 0, cudaSuccess, 32, 16},
        {89, 32, 0, 0, cudaSuccess, 32, 24},
        {89, 128, 0, 0, cudaSuccess, 32, 12},
        // 9.0: 228 KiB per SM.
        {90, 128, 98560, 98560, cudaSuccess, 32, 2},
        {90, 128, 0, 0, cudaSuccess, 64, 8},
    };
    for (const OccupancyCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "sm " << c.sm << ", " << c.threads << " threads, " << c.dynamic_shared
                                        << " bytes, raised to " << c.raise_to << ", " << c.registers << " registers");
        // A fresh reset for each row keeps a maximum raised by an earlier row from leaking into
        // one that relies on the default.
        simcuda::ScopedReset sim;
        simcuda::set_devices({simcuda::architecture(c.sm)});
        simcuda::set_registers("occupancy_kernel", c.registers);
        if (c.raise_to > 0)
        {
            // A refused raise must leave the old maximum in place. On 7.5, 65537 is one byte above
            // the 65536 opt-in limit, so the maximum stays 49152 and the 49408 bytes requested
            // below give 0 blocks.
            EXPECT_EQ(cudaFuncSetAttribute(kOccupancyKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, c.raise_to),
                      c.raise_status);
        }
        // Starting at -1 separates an output that was not written from a genuine answer of 0,
        // which comes with cudaSuccess.
        int blocks = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                      &blocks, kOccupancyKernel, c.threads, c.dynamic_shared, cudaOccupancyDefault),
                  cudaSuccess);
        EXPECT_EQ(blocks, c.expected);
        // The variant without flags must agree with cudaOccupancyDefault.
        int plain = -1;
        ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&plain, kOccupancyKernel, c.threads, c.dynamic_shared),
                  cudaSuccess);
        EXPECT_EQ(plain, c.expected);
    }
}

TEST(SimcudaOccupancy, AttributeIsPerDevice)
{
    simcuda::ScopedReset sim;
    simcuda::set_device_count(2, 80);
    // This raises the maximum on device 0 only, the current device after a reset.
    ASSERT_EQ(cudaFuncSetAttribute(kOccupancyKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 98560), cudaSuccess);
    int blocks = -1;
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kOccupancyKernel, 128, 98560), cudaSuccess);
    EXPECT_EQ(blocks, 1);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kOccupancyKernel, 128, 98560), cudaSuccess);
    // Device 1 still has the default maximum of 49152 bytes, so the same 98560-byte request that
    // gave 1 block on device 0 gives 0 here.
    EXPECT_EQ(blocks, 0);
    // Zero threads per block and an unknown flag value are errors, unlike a request that merely
    // does not fit, which succeeds with 0 blocks.
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kOccupancyKernel, 0, 0), cudaErrorInvalidValue);
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, kOccupancyKernel, 128, 0, 4),
              cudaErrorInvalidValue);
    // The address of an ordinary local was not registered as a kernel, so the lookup fails.
    int not_a_kernel = 0;
    EXPECT_EQ(cudaOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, &not_a_kernel, 128, 0),
              cudaErrorInvalidDeviceFunction);
}

TEST(SimcudaErrors, InjectedFailuresAndTheLastError)
{
    simcuda::ScopedReset sim;
    // The count starts at this call, so the first cudaGetDevice succeeds, the second fails and the
    // third succeeds again.
    simcuda::fail("cudaGetDevice", cudaErrorUnknown, 2);
    int d = 42;
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    d = 42;
    EXPECT_EQ(cudaGetDevice(&d), cudaErrorUnknown);
    // An injected failure does nothing else, so the output keeps its old value.
    EXPECT_EQ(d, 42);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    // The successful third call did not clear the error. Peeking twice shows that reading it this
    // way leaves it set, while cudaGetLastError below clears it.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorUnknown);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorUnknown);
    EXPECT_EQ(cudaGetLastError(), cudaErrorUnknown);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(simcuda::call_count("cudaGetDevice"), 3);

    // Every call; the refused attribute calls are recorded.
    simcuda::fail("cudaFuncSetAttribute", cudaErrorInvalidValue);
    // The values 1000 to 1002 differ so that the records can be checked for order as well as
    // number.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(cudaFuncSetAttribute(kOccupancyKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 1000 + i),
                  cudaErrorInvalidValue);
    }
    std::vector<simcuda::FuncAttributeCall> const calls = simcuda::func_attribute_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].name, "_Z16occupancy_kernelv");
    EXPECT_EQ(calls[2].value, 1002);
    EXPECT_EQ(calls[2].status, cudaErrorInvalidValue);
    cudaFuncAttributes attr;
    // Failures are injected by function name, so this query still works while cudaFuncSetAttribute
    // is failing.
    ASSERT_EQ(cudaFuncGetAttributes(&attr, kOccupancyKernel), cudaSuccess);
    EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 48 * 1024);   // nothing was set

    simcuda::clear_failures();
    EXPECT_EQ(cudaFuncSetAttribute(kOccupancyKernel, cudaFuncAttributeMaxDynamicSharedMemorySize, 1000), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);   // still the last failure
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(SimcudaErrors, StickyErrorAnswersEveryCallUntilCleared)
{
    simcuda::ScopedReset sim;
    simcuda::set_sticky_error(cudaErrorIllegalAddress);
    int d = 42;
    EXPECT_EQ(cudaGetDevice(&d), cudaErrorIllegalAddress);
    EXPECT_EQ(d, 42);
    EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaErrorIllegalAddress);
    // Reading a sticky error does not clear it, hence the same answer twice.
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
    simcuda::set_sticky_error(cudaSuccess);
    // Calls answered by the sticky error left nothing behind as the thread's ordinary last error.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
}

TEST(SimcudaErrors, WithoutDevicesEveryCallAnswersTheAbsentStatus)
{
    // Both statuses are tried, since a machine without a device and one without a usable driver
    // report differently.
    for (cudaError_t const absent : {cudaErrorNoDevice, cudaErrorInsufficientDriver})
    {
        SCOPED_TRACE(cudaGetErrorName(absent));
        simcuda::ScopedReset sim;
        simcuda::set_device_count(0);
        simcuda::set_absent_status(absent);
        int n = 42;
        int d = 42;
        int v = 42;
        EXPECT_EQ(cudaGetDeviceCount(&n), absent);
        EXPECT_EQ(cudaGetDevice(&d), absent);
        EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 0), absent);
        EXPECT_EQ(cudaSetDevice(0), absent);
        EXPECT_EQ(n, 42);
        EXPECT_EQ(d, 42);
        EXPECT_EQ(v, 42);
        // As long as there is no device, cudaGetLastError keeps giving the absent status instead
        // of clearing it.
        EXPECT_EQ(cudaGetLastError(), absent);
        EXPECT_EQ(cudaGetLastError(), absent);
        // The skip reason must carry the numeric code, the name and the text of the status, so
        // that a skipped GPU test says why.
        EXPECT_EQ(marrow_test::no_gpu_reason(), "cudaGetDeviceCount returned " + std::to_string(int(absent)) + " ("
                                                    + cudaGetErrorName(absent) + ": " + cudaGetErrorString(absent)
                                                    + ")");
    }
    // The runtime's own texts.
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInsufficientDriver), "cudaErrorInsufficientDriver");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInsufficientDriver),
                 "CUDA driver version is insufficient for CUDA runtime version");
    EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
    EXPECT_STREQ(cudaGetErrorName(static_cast<cudaError_t>(12345)), "unrecognized error code");

    simcuda::ScopedReset sim;
    EXPECT_EQ(marrow_test::no_gpu_reason(), "");
}

TEST(SimcudaDevices, CurrentDeviceIsPerThread)
{
    simcuda::ScopedReset sim;
    simcuda::set_devices({simcuda::architecture(86), simcuda::architecture(75), simcuda::architecture(90)});
    ASSERT_EQ(cudaSetDevice(2), cudaSuccess);
    // With three devices the valid ordinals are 0 to 2. The refused call also leaves device 2
    // current, which is checked further down.
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);

    // The two promises fix the order across threads: the other thread selects device 1, then this
    // thread resets, then the other thread reads its device again. Without them the reset could
    // come before the selection, and after_reset would prove nothing.
    std::promise<void> device_set;
    std::promise<void> reset_done;
    int first = -1;
    int chosen = -1;
    int major = -1;
    int minor = -1;
    int after_reset = -1;
    // The thread only stores results; they are checked after join(), when reading them is free of
    // races.
    std::thread other([&] {
        cudaGetDevice(&first);
        cudaSetDevice(1);
        cudaGetDevice(&chosen);
        cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, chosen);
        cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, chosen);
        device_set.set_value();
        reset_done.get_future().wait();
        cudaGetDevice(&after_reset);
    });
    device_set.get_future().wait();
    int mine = -1;
    EXPECT_EQ(cudaGetDevice(&mine), cudaSuccess);
    // The other thread's cudaSetDevice(1) did not affect this one.
    EXPECT_EQ(mine, 2);
    simcuda::reset();
    reset_done.set_value();
    other.join();
    EXPECT_EQ(first, 0);   // a new thread starts on device 0
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(major, 7);
    EXPECT_EQ(minor, 5);
    // A reset made on one thread also puts other running threads back on device 0.
    EXPECT_EQ(after_reset, 0);
    EXPECT_EQ(cudaGetDevice(&mine), cudaSuccess);
    EXPECT_EQ(mine, 0);
}

TEST(SimcudaDevices, AttributesAndPropertiesReportTheConfiguredDevice)
{
    simcuda::ScopedReset sim;
    // Changing one property of a stock architecture shows that queries report the configured
    // device and not the architecture's defaults.
    simcuda::SimulatedDevice custom = simcuda::architecture(86);
    custom.multiprocessor_count = 7;
    simcuda::set_devices({simcuda::architecture(75), custom});
    struct Expected
    {
        int device;
        cudaDeviceAttr attr;
        int value;
    };
    // The 7.5 device has no reserved memory and equal block and multiprocessor limits of 64 * 1024
    // = 65536. The 8.6 opt-in limit is 99 * 1024 = 101376.
    Expected const expected[] = {
        {0, cudaDevAttrMaxSharedMemoryPerBlockOptin, 65536},
        {0, cudaDevAttrMaxSharedMemoryPerMultiprocessor, 65536},
        {0, cudaDevAttrReservedSharedMemoryPerBlock, 0},
        {0, cudaDevAttrMaxThreadsPerMultiProcessor, 1024},
        {1, cudaDevAttrMultiProcessorCount, 7},
        {1, cudaDevAttrMaxSharedMemoryPerBlock, 49152},
        {1, cudaDevAttrMaxSharedMemoryPerBlockOptin, 101376},
        {1, cudaDevAttrMaxBlocksPerMultiprocessor, 16},
    };
    for (const Expected& e : expected)
    {
        int v = -1;
        EXPECT_EQ(cudaDeviceGetAttribute(&v, e.attr, e.device), cudaSuccess);
        EXPECT_EQ(v, e.value) << "device " << e.device << ", attribute " << e.attr;
    }
    cudaDeviceProp prop;
    // The property structure must agree with the single-attribute queries above.
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    EXPECT_EQ(prop.major * 10 + prop.minor, 86);
    EXPECT_EQ(prop.multiProcessorCount, 7);
    EXPECT_EQ(prop.sharedMemPerBlockOptin, 101376u);
    int v = -1;
    // Two devices are configured, so ordinal 2 is the first invalid one.
    EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMultiProcessorCount, 2), cudaErrorInvalidDevice);
    EXPECT_THROW(simcuda::architecture(61), std::invalid_argument);
}

TEST(SimcudaMemory, MemsetsActOnAllocatedMemoryAndAreRecorded)
{
    simcuda::ScopedReset sim;
    void* p = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 64), cudaSuccess);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    // Filling with 0xff first makes the bytes cleared by the memsets stand out from the untouched
    // ones.
    std::vector<unsigned char> const ones(64, 0xff);
    ASSERT_EQ(cudaMemcpy(p, ones.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    // Streams are opaque to the simulation, so an arbitrary value will do; it is only compared
    // with the record later.
    auto const stream = reinterpret_cast<cudaStream_t>(0x77);
    EXPECT_EQ(cudaMemsetAsync(p, 0, 16, stream), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(p, 0, 65, stream), cudaSuccess);   // past the end: recorded, not written
    // An address outside cudaMalloc memory is accepted and recorded, but not written to.
    EXPECT_EQ(cudaMemsetAsync(reinterpret_cast<void*>(0x10), 0, 4, stream), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 4, stream), cudaErrorInvalidValue);
    // A zero-byte memset succeeds and is still recorded. Its value of 1 identifies it in the last
    // record.
    EXPECT_EQ(cudaMemset(p, 1, 0), cudaSuccess);

    std::vector<unsigned char> back(64);
    ASSERT_EQ(cudaMemcpy(back.data(), p, 64, cudaMemcpyDeviceToHost), cudaSuccess);
    // Only the first 16 bytes are zero. The 65-byte memset wrote nothing at all, rather than being
    // cut to the 64 bytes that exist.
    for (size_t i = 0; i < back.size(); ++i)
    {
        ASSERT_EQ(back[i], i < 16 ? 0 : 0xff) << i;
    }
    // Unlike memset, memcpy refuses a range it does not know.
    EXPECT_EQ(cudaMemcpy(back.data(), reinterpret_cast<void*>(0x10), 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue);

    std::vector<simcuda::MemsetCall> const m = simcuda::memsets();
    // All five memsets are recorded in call order, including the refused null pointer at index 3;
    // the copies are not among them.
    ASSERT_EQ(m.size(), 5u);
    EXPECT_EQ(m[0].pointer, p);
    EXPECT_EQ(m[0].value, 0);
    EXPECT_EQ(m[0].bytes, 16u);
    EXPECT_EQ(m[0].stream, stream);
    EXPECT_TRUE(m[0].async);
    EXPECT_EQ(m[3].status, cudaErrorInvalidValue);
    EXPECT_FALSE(m[4].async);
    EXPECT_EQ(m[4].value, 1);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    // After the first free the pointer no longer names an allocation, so freeing it again is
    // refused.
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
}

} // namespace
