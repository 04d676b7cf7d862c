#pragma once

// Simulated CUDA device for tests.
//
// libsimcuda takes the place of the CUDA runtime library in test executables
// (marrow_test(... RUNTIME sim)). It defines the runtime entry points that the
// library and CUTLASS call and the registration and launch hooks that nvcc's
// generated host code calls, so code compiled by nvcc runs unchanged against it.
//
// What it simulates
// - Devices with configurable properties; defaults per architecture (7.0, 7.5,
//   8.0, 8.6, 8.9, 9.0) follow the CUDA programming guide's tables. The current
//   device is per thread and starts at 0, as in the real runtime.
//   cudaGetDeviceCount, cudaGetDevice, cudaSetDevice, cudaDeviceGetAttribute,
//   cudaGetDeviceProperties, cudaDriverGetVersion, cudaRuntimeGetVersion.
//   cudaDeviceGetAttribute knows the attributes of SimulatedDevice, the grid and
//   block limits and a few constants; any other answers cudaErrorInvalidValue.
// - Kernel registration: every __global__ function's host address is mapped to
//   its device (mangled) name. The embedded device image tells which compute
//   capabilities can run it (machine code runs on the same major version with a
//   minor at least the target's, PTX on the target and above), its parameter
//   layout and static shared memory.
// - Launches (<<<>>>, cudaLaunchKernel): refused like the real runtime refuses
//   them (unknown function 98, no image for the device 209, bad grid or block 9,
//   dynamic shared memory above the kernel's limit 1, too many registers 701),
//   and recorded with the kernel's parameter block. No device code runs.
// - Kernel attributes: cudaFuncSetAttribute (maximum dynamic shared memory up
//   to the opt-in limit, carveout), cudaFuncGetAttributes, cudaFuncSetCacheConfig.
// - Occupancy (cudaOccupancyMaxActiveBlocksPerMultiprocessor[WithFlags]): the
//   CUDA toolkit's own calculator (cuda_occupancy.h) fed with the device's
//   properties, the kernel's static shared memory, its maximum dynamic shared
//   memory attribute (dynamic shared memory above it gives 0) and registers per
//   thread from set_registers (default 32).
// - Memory: cudaMalloc/cudaFree give host memory, as the heap left it (in
//   emulation mode every byte kFreshMemoryByte); cudaMemset[Async] and
//   cudaMemcpy[Async] act on it at once (ranges outside cudaMalloc memory are
//   recorded but not touched by memset, and refused by memcpy).
// - Errors: a per-thread last error set by every failing call (cudaGetLastError
//   returns and clears it, cudaPeekAtLastError returns it); sticky errors that
//   every call answers until cleared; zero devices, where every call answers
//   one status (100 by default; 35 mirrors a machine without a driver) and
//   leaves its outputs untouched; failure injection by function name.
//   cudaGetErrorName/cudaGetErrorString give the toolkit's texts.
// - Streams are opaque values: every call completes at once;
//   cudaStreamSynchronize and cudaDeviceSynchronize only report errors.
//
// What it does not: run device code (unless emulated), events, graphs, stream creation, managed
// or pinned memory, textures, peer access, clusters, the driver API, the
// per-thread default stream entry points, relocatable device code. Kernel
// attributes are kept per device and reset with the rest.
//
// Every function below is thread-safe. A test starts with reset() (or holds a
// ScopedReset): one 8.0 device, nothing recorded, no failures. SIMCUDA_DEVICE in
// the environment (70, 75, 80, 86, 89 or 90) gives that one device another
// architecture, at start and on every reset.
//
// Kernel emulation (emulation.h): in emulation mode an accepted launch runs a
// host emulation of its kernel on the cudaMalloc memory.

#include "emulation.h"

#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace simcuda {

// Properties of one simulated device.
struct SimulatedDevice
{
    std::string name;
    int major = 8;
    int minor = 0;
    int multiprocessor_count = 108;
    size_t shared_memory_per_block = 48 * 1024;          // default limit of one block
    size_t shared_memory_per_block_optin = 163 * 1024;   // limit a kernel can opt into
    size_t shared_memory_per_multiprocessor = 164 * 1024;
    size_t reserved_shared_memory_per_block = 1024;      // taken by the system from every block
    int registers_per_multiprocessor = 64 * 1024;
    int registers_per_block = 64 * 1024;
    int max_threads_per_multiprocessor = 2048;
    int max_blocks_per_multiprocessor = 32;
    int max_threads_per_block = 1024;
    int warp_size = 32;
    size_t total_global_memory = size_t(40) << 30;
    int l2_cache_bytes = 40 << 20;

    int sm_version() const { return major * 10 + minor; }
};

// Defaults for compute capability 7.0, 7.5, 8.0, 8.6, 8.9 or 9.0 (given as 70, 75, ...).
// Multiprocessor counts are those of V100, T4, A100, A10, L4 and H100 (SXM).
// Throws std::invalid_argument for any other value.
SimulatedDevice architecture(int sm_version);

// ---- configuration ----

// Back to the start: one device with architecture(80) (or SIMCUDA_DEVICE's), current device 0 and no
// last error on every thread, kernel attributes and tables cleared, cudaMalloc
// memory freed, nothing recorded, no failures. Registrations are kept.
void reset();

// Resets on construction and destruction.
struct ScopedReset
{
    ScopedReset() { reset(); }
    ~ScopedReset() { reset(); }
    ScopedReset(const ScopedReset&) = delete;
    ScopedReset& operator=(const ScopedReset&) = delete;
};

void set_devices(const std::vector<SimulatedDevice>& devices);
// `count` devices of one architecture; 0 makes the devices absent.
void set_device_count(int count, int sm_version = 80);
void configure_device(int ordinal, const SimulatedDevice& properties);
SimulatedDevice device(int ordinal);

// The status every call answers while there is no device (default
// cudaErrorNoDevice; cudaErrorInsufficientDriver as on a machine without driver).
void set_absent_status(cudaError_t status);

// A context-corrupting error: while it is set (not cudaSuccess) every call,
// cudaGetLastError included, answers it and does nothing else.
void set_sticky_error(cudaError_t status);

// Registers per thread of kernels whose mangled or demangled name contains
// `name_part` (first match in the order given), and of all others.
void set_registers(const std::string& name_part, int registers);
void set_default_registers(int registers);

// Parameter sizes for kernels whose device image does not give them (a
// compressed image, a module that is not a fat binary). Each parameter is put at
// the next offset aligned to the largest power of two (up to 8) dividing its size.
void set_parameter_sizes(const std::string& name_part, const std::vector<size_t>& sizes);

// Whether launches, attribute and occupancy calls of a kernel are refused with
// cudaErrorNoKernelImageForDevice when no image of its module runs on the
// current device (default true). Modules whose images are unknown always pass.
void set_image_check(bool enabled);

// ---- failure injection ----

constexpr int kEveryCall = 0;

// Makes calls of `function` (the CUDA name, e.g. "cudaFuncSetAttribute";
// "cudaLaunchKernel" also covers <<<>>>) answer `status` and do nothing else:
// the `nth` call from now on (1 is the next call), or every call (kEveryCall).
// The status becomes the thread's last error, as any failure does. A failed
// launch is still recorded, with its status.
void fail(const std::string& function, cudaError_t status, int nth = kEveryCall);
void clear_failures();

// ---- records ----

struct Parameter
{
    size_t offset = 0;
    size_t size = 0;
};

struct Launch
{
    const void* function = nullptr;
    std::string name;        // mangled device name; empty for an unregistered address
    std::string demangled;
    dim3 grid;
    dim3 block;
    size_t shared_memory = 0;
    cudaStream_t stream = nullptr;
    int device = 0;
    cudaError_t status = cudaSuccess;   // what the launch answered
    bool parameters_known = false;      // false: no layout from the image or set_parameter_sizes
    std::vector<Parameter> parameters;
    std::vector<unsigned char> parameter_block;   // as the kernel sees it: each argument at its offset, padding zero

    // Argument `index` as a T (whose size must be the parameter's).
    template <typename T>
    T argument(size_t index) const
    {
        if (index >= parameters.size() || parameters[index].size != sizeof(T))
        {
            throw std::logic_error("simcuda: parameter " + std::to_string(index) + " of " + demangled
                                   + " has no argument of that size");
        }
        T value;
        std::memcpy(&value, parameter_block.data() + parameters[index].offset, sizeof(T));
        return value;
    }
};

struct FuncAttributeCall
{
    const void* function = nullptr;
    std::string name;
    std::string demangled;
    cudaFuncAttribute attribute = cudaFuncAttributeMax;
    int value = 0;
    int device = 0;
    cudaError_t status = cudaSuccess;
};

struct MemsetCall
{
    void* pointer = nullptr;
    int value = 0;
    size_t bytes = 0;
    cudaStream_t stream = nullptr;
    bool async = false;
    int device = 0;
    cudaError_t status = cudaSuccess;
};

// Every call of these, in order, with what it answered; calls answered by an
// absent device or a sticky error are not recorded.
std::vector<Launch> launches();
std::vector<FuncAttributeCall> func_attribute_calls();
std::vector<MemsetCall> memsets();
// Calls of a runtime entry point since the last reset (failed ones included).
int call_count(const std::string& function);
void clear_records();

// ---- registered kernels ----

// Mangled device name of a registered kernel; empty if `function` is not one.
std::string kernel_name(const void* function);
// Compute capabilities of the machine-code images in the kernel's module.
std::vector<int> image_architectures(const void* function);

} // namespace simcuda
