#pragma once

// Kernel emulation on the simulated device.
//
// In emulation mode a launch that the simulated runtime accepts (image,
// geometry, shared memory, registers, parameter block) also runs the host
// emulation registered for its kernel, after the launch is recorded and outside
// the runtime's lock. The emulation reads and writes cudaMalloc memory as a
// correct kernel would, through DeviceSpan, which checks every access against
// the allocation the operand points into.
//
// Emulations are found by the kernel's mangled name: by an exact prefix (see
// template_prefix) or by a recogniser. A fault (a launch of a kernel without an
// emulation, an access outside an allocation, a launch no correct kernel could
// serve) is printed to standard error with the kernel's name, kept for
// emulation_faults(), and becomes a sticky error, as a fault of a real device
// corrupts its context: cudaErrorLaunchFailure for a kernel without an
// emulation, cudaErrorIllegalAddress for every other fault. In emulation mode a
// memset of memory outside every allocation is refused with
// cudaErrorInvalidValue, and cudaMalloc fills what it returns with
// kFreshMemoryByte (a NaN in every half, -1 in every int), so that a kernel or
// launcher that takes fresh device memory for zero fails on every run.
//
// Out of emulation mode (the default) nothing runs, as before. The mode and the
// registered emulations outlive reset(); the faults do not.

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace simcuda {

// Every byte of fresh cudaMalloc memory in emulation mode.
constexpr unsigned char kFreshMemoryByte = 0xFF;

// What an emulation sees of one launch.
struct KernelRun
{
    const void* function = nullptr;
    std::string name;      // mangled device name
    std::string demangled; // the mangled name again when the runtime's demangler does not take it
    dim3 grid;
    dim3 block;
    size_t shared_memory = 0;
    cudaStream_t stream = nullptr;
    int device_sm = 0;     // compute capability of the device, 10 * major + minor
    int image_sm = 0;      // target of the image the device runs; 0 when the module's images are unknown
    bool image_ptx = false;
    size_t code_bytes = 0; // the kernel's machine code in that image; 0 when not read (PTX, compressed)
    std::vector<size_t> parameter_offsets;
    std::vector<size_t> parameter_sizes;
    std::vector<unsigned char> parameter_block;

    // Argument `index` as a T, whose size must be the parameter's (else a fault).
    template <typename T>
    T argument(size_t index) const
    {
        if (index >= parameter_sizes.size() || parameter_sizes[index] != sizeof(T))
        {
            fault("parameter " + std::to_string(index) + " is not of the emulation's size "
                + std::to_string(sizeof(T)));
        }
        T value;
        std::memcpy(&value, parameter_block.data() + parameter_offsets[index], sizeof(T));
        return value;
    }

    // Throws the fault `what` of this launch.
    [[noreturn]] void fault(std::string const& what) const;
};

// A fault of an emulated launch; the runtime reports its text.
class EmulationFault : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
// Bytes from p to the end of the cudaMalloc allocation holding it; 0 when none does.
size_t bytes_to_allocation_end(const void* p);
} // namespace detail

// An operand of a kernel: its address and the memory from there to the end of
// its allocation. Every access outside faults, naming the kernel, the operand
// and the byte offset from the operand's address.
template <typename T>
class DeviceSpan
{
public:
    DeviceSpan(KernelRun const& run, T* base, char const* operand)
        : run_(&run)
        , base_(base)
        , operand_(operand)
        , elements_(static_cast<int64_t>(detail::bytes_to_allocation_end(base) / sizeof(T)))
    {
    }

    using Value = std::remove_const_t<T>;

    Value load(int64_t index) const
    {
        check(index, 1, "reads");
        Value value;
        std::memcpy(&value, base_ + index, sizeof(T));
        return value;
    }

    void store(int64_t index, Value const& value) const
    {
        static_assert(!std::is_const_v<T>, "a read-only operand");
        check(index, 1, "writes");
        std::memcpy(base_ + index, &value, sizeof(T));
    }

    // Faults unless elements [first, first + count) lie in the allocation.
    void require(int64_t first, int64_t count, char const* access = "reads") const
    {
        if (count > 0)
        {
            check(first, count, access);
        }
    }

    T* data() const
    {
        return base_;
    }

    bool null() const
    {
        return base_ == nullptr;
    }

private:
    void check(int64_t first, int64_t count, char const* access) const
    {
        if (first < 0 || first > elements_ || count > elements_ - first)
        {
            int64_t const outside = first < 0 ? first : std::max(first, elements_);
            run_->fault(std::string(access) + " " + operand_ + " at byte offset "
                + std::to_string(outside * static_cast<int64_t>(sizeof(T))) + ", outside its allocation ("
                + (base_ == nullptr ? std::string("a null address")
                                    : elements_ == 0 ? std::string("no allocation holds its address")
                                                     : std::to_string(elements_ * sizeof(T)) + " bytes from its address")
                + ")");
        }
    }

    KernelRun const* run_;
    T* base_;
    char const* operand_;
    int64_t elements_;
};

// Faults unless `address` and the row stride (in bytes) allow accesses of
// `access_bytes`, which a device makes only naturally aligned.
inline void require_aligned(KernelRun const& run, void const* address, int access_bytes, char const* operand,
    int64_t stride_bytes = 0)
{
    if (reinterpret_cast<uintptr_t>(address) % static_cast<uintptr_t>(access_bytes) != 0
        || stride_bytes % access_bytes != 0)
    {
        run.fault(std::to_string(access_bytes) + "-byte accesses of " + operand
            + " at a misaligned address or row stride");
    }
}

using Emulation = std::function<void(KernelRun const&)>;

// Emulates every kernel whose mangled name starts with `mangled_prefix`.
void add_emulation(std::string mangled_prefix, Emulation emulation);
// Emulates every kernel `recognises` accepts (asked after the prefixes).
void add_emulation(std::function<bool(KernelRun const&)> recognises, Emulation emulation);

// The mangled name of function template `qualified_name` (such as
// "cutlass::Kernel") over one type argument, up to the end of its template
// arguments: every kernel over that type starts with it, whatever its
// parameters. `type` is the type's typeid name (a nested name); its
// substitutions are renumbered for the function's context. Empty when `type` is
// not a nested name.
std::string template_prefix(std::string const& qualified_name, char const* type);

void set_emulation(bool enabled);
bool emulation_enabled();

// The texts of the faults since the last reset, in order.
std::vector<std::string> emulation_faults();

} // namespace simcuda
