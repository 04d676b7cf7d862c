// The simulated CUDA runtime: control API of simcuda.h, the registration and
// launch hooks of nvcc's generated host code, and the runtime entry points.

#include "simcuda.h"

#include "device_image.h"
#include "emulation_hook.h"

#include <cuda_occupancy.h>
#include <fatbinary_section.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Limits of every device the runtime knows.
constexpr unsigned kMaxBlockDim[3] = {1024, 1024, 64};
// The x limit is INT_MAX because properties_of copies these limits into int fields; a larger
// unsigned value would not survive the conversion.
constexpr unsigned kMaxGridDim[3] = {INT_MAX, 65535, 65535};
constexpr int kConstantMemoryBytes = 64 * 1024;

struct ErrorText
{
    int code;
    const char* name;
    const char* text;
};

// The toolkit runtime's own names and texts, extracted at build time.
constexpr ErrorText kErrorTexts[] = {
#include "cuda_error_table.inc"
};

// Linear scan of the built-in table. The result points into static storage, so the strings handed
// out by cudaGetErrorName and cudaGetErrorString stay valid for the life of the process. Null
// means the code is not in the table, and both callers then give their fallback text.
const ErrorText* find_error(cudaError_t status)
{
    for (const ErrorText& e : kErrorTexts)
    {
        if (e.code == static_cast<int>(status))
        {
            return &e;
        }
    }
    return nullptr;
}

// One registered fat binary. State::modules owns each Module through a unique_ptr, so its address
// stays fixed while the vector grows; both the handles given out and Function::module depend on
// that.
struct Module
{
    // Must stay the first member: __cudaRegisterFatBinary returns the address of this slot, and
    // the other hooks cast that handle straight back to Module*.
    void* handle_slot = nullptr;   // the fat-binary handle given out is this object's address
    const void* fatbin = nullptr;  // null when the wrapper is not understood
    // Set by the first read_module even when there is nothing to read, so a fat binary is parsed
    // at most once and its images do not change afterwards.
    bool read = false;
    std::vector<simcuda::image::Image> images;
};

struct Function
{
    Module* module = nullptr;
    std::string name;
    std::string demangled;
};

// Attributes of one kernel on one device; -1: not set.
struct FunctionState
{
    // Zero is a real setting (no dynamic shared memory allowed), which is why max_dynamic_shared
    // tests for >= 0 rather than for non-zero.
    int max_dynamic_shared = -1;
    int carveout = -1;
};

// A planned failure of one runtime call. `seen` counts the matching calls since the injection was
// added, and Call compares it with `nth`.
struct Injection
{
    std::string function;
    cudaError_t status;
    int nth;
    int seen = 0;
};

struct CallConfiguration
{
    dim3 grid;
    dim3 block;
    size_t shared_memory;
    cudaStream_t stream;
};

// The architecture of the device the runtime starts with and returns to on
// reset(): SIMCUDA_DEVICE from the environment (70, 75, 80, 86, 89 or 90), else 8.0.
int starting_architecture()
{
    char const* const text = std::getenv("SIMCUDA_DEVICE");
    if (text == nullptr || *text == '\0')
    {
        return 80;
    }
    // Text that is not a number becomes 0 here, which architecture() rejects like any other
    // unknown value.
    int const sm = std::atoi(text);
    try
    {
        // Called for its exception alone: it throws when it has no defaults for sm, so the
        // accepted values are kept in one place.
        simcuda::architecture(sm);
    }
    catch (std::invalid_argument const&)
    {
        std::fprintf(stderr, "simcuda: SIMCUDA_DEVICE=%s is no architecture it simulates\n", text);
        std::abort();
    }
    return sm;
}

// Everything the process shares. The mutex guards every member except `generation`, which is
// atomic because thread_state() also reads it from the call-configuration hooks, which do not take
// the lock.
struct State
{
    std::mutex mutex;
    // Starts at 1 while ThreadState starts at 0, so a thread's first call takes the refresh path
    // in thread_state() and adopts the current generation.
    std::atomic<uint64_t> generation{1};
    std::vector<simcuda::SimulatedDevice> devices;
    cudaError_t absent_status = cudaErrorNoDevice;
    cudaError_t sticky = cudaSuccess;
    std::vector<std::unique_ptr<Module>> modules;
    std::map<const void*, Function> functions;
    // Keyed by device ordinal and host function address, so an attribute set while device 0 is
    // current does not affect the same kernel on device 1.
    std::map<std::pair<int, const void*>, FunctionState> function_state;
    // Pairs of a name part and a register count, searched in the order they were added; the first
    // match wins.
    std::vector<std::pair<std::string, int>> registers;
    int default_registers = 32;
    std::vector<std::pair<std::string, std::vector<size_t>>> parameter_sizes;
    bool image_check = true;
    std::vector<Injection> injections;
    std::map<std::string, int> calls;
    std::vector<simcuda::Launch> launches;
    std::vector<simcuda::FuncAttributeCall> attribute_calls;
    std::vector<simcuda::MemsetCall> memsets;
    // Ordered by base address, which lets bytes_to_end find the allocation around an interior
    // pointer with one upper_bound.
    std::map<const char*, size_t> allocations;   // base address -> bytes

    State() { devices.push_back(simcuda::architecture(starting_architecture())); }
};

// Never destroyed: registrations and atexit unregistrations of other libraries
// may come before or after this library's static objects are torn down.
State& state()
{
    // Built on first use, so a registration hook that runs during static initialization, before
    // main, already finds a complete State.
    static State* s = new State();
    return *s;
}

// What the runtime keeps per host thread: the current device, the last error, and the launch
// configurations pushed but not yet popped.
struct ThreadState
{
    uint64_t generation = 0;
    int device = 0;
    cudaError_t last = cudaSuccess;
    std::vector<CallConfiguration> configurations;
};

thread_local ThreadState t_state;

// The calling thread's state, back to defaults after a reset.
ThreadState& thread_state()
{
    // reset() cannot reach the thread_local state of other threads, so it only bumps the
    // generation; each thread notices the difference here at its next call and drops its device,
    // last error and leftover configurations.
    uint64_t const generation = state().generation.load();
    if (t_state.generation != generation)
    {
        t_state = ThreadState{};
        t_state.generation = generation;
    }
    return t_state;
}

// Falls back to the mangled name when the demangler refuses it. __cxa_demangle returns malloc'd
// memory, hence the free, which also accepts the null of a failed call.
std::string demangle(const std::string& name)
{
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    std::string result = status == 0 && text != nullptr ? std::string(text) : name;
    std::free(text);
    return result;
}

// Plain substring match on either form of the name, so a test can select a kernel by a piece of
// its mangled or its demangled name.
bool name_matches(const Function& f, const std::string& part)
{
    return f.name.find(part) != std::string::npos || f.demangled.find(part) != std::string::npos;
}

// One runtime call: counts it, holds the lock, and answers the absent-device,
// sticky or injected status before the call does anything.
class Call
{
public:
    // The members are declared in the order state, lock, thread, so the mutex is held before
    // anything else is touched and stays held until the Call is destroyed. The call is counted
    // even if it is then answered early. An absent device outranks a sticky error, which outranks
    // an injection, so injections do not advance while either of the first two applies.
    explicit Call(const char* name)
        : s_(state())
        , lock_(s_.mutex)
        , thread_(thread_state())
    {
        ++s_.calls[name];
        if (thread_.device >= static_cast<int>(s_.devices.size()))
        {
            thread_.device = 0;   // the thread's device is gone: set_devices made fewer
        }
        if (s_.devices.empty())
        {
            early_ = s_.absent_status;
        }
        else if (s_.sticky != cudaSuccess)
        {
            early_ = s_.sticky;
        }
        else
        {
            for (Injection& i : s_.injections)
            {
                // With nth = 2, the first matching call raises seen to 1 and passes, the second
                // reaches 2 and fails, and the third reaches 3 and passes again. kEveryCall makes
                // every matching call fail.
                if (i.function == name && (++i.seen == i.nth || i.nth == simcuda::kEveryCall))
                {
                    early_ = i.status;
                    injected_ = true;
                    // The first injection that fires ends the search, so later injections for the
                    // same function do not count this call.
                    break;
                }
            }
        }
    }

    bool answered() const { return early_ != cudaSuccess; }
    // Answered by an injected failure rather than by an absent device or a sticky error.
    bool injected() const { return injected_; }
    // The early status; an injected one becomes the last error.
    cudaError_t early()
    {
        // An absent-device or sticky status is returned without being stored as the last error:
        // the constructor finds it again on every call until the state changes.
        return injected_ ? finish(early_) : early_;
    }
    // Every status of a call's own work should leave through here. Success does not overwrite an
    // earlier error, which stays until cudaGetLastError takes it.
    cudaError_t finish(cudaError_t status)
    {
        if (status != cudaSuccess)
        {
            thread_.last = status;
        }
        return status;
    }

    State& s() { return s_; }
    ThreadState& thread() { return thread_; }
    // Needs at least one device. Callers meet this by returning first when answered() holds
    // without injected(), since an empty device list is answered that way.
    const simcuda::SimulatedDevice& device() const { return s_.devices[static_cast<size_t>(thread_.device)]; }
    int device_index() const { return thread_.device; }
    bool valid_device(int d) const { return d >= 0 && d < static_cast<int>(s_.devices.size()); }

private:
    State& s_;
    std::lock_guard<std::mutex> lock_;
    ThreadState& thread_;
    cudaError_t early_ = cudaSuccess;
    bool injected_ = false;
};

// Parses the fat binary on first need rather than at registration. The caller holds the state's
// lock.
void read_module(Module& m)
{
    if (!m.read)
    {
        m.read = true;
        if (m.fatbin != nullptr)
        {
            m.images = simcuda::image::read_fatbin(m.fatbin);
        }
    }
}

// What the current device's image says about a kernel.
struct Resolved
{
    // Like `info`, this points into the shared state, so a Resolved must not outlive the Call it
    // was made under. resolve() sets it before choosing an image, so it is valid even when no
    // image fits the device.
    const Function* function = nullptr;
    const simcuda::image::KernelInfo* info = nullptr;   // from the image the device runs, if read
    int binary_version = 0;
    bool ptx = false;
};

// Finds the registered function, reads its module if that has not happened yet, and picks the
// image the current device would run. `out` keeps whatever was found before a failure, which
// launch() uses to record the kernel's name with a refused launch.
cudaError_t resolve(Call& c, const void* func, Resolved& out)
{
    auto it = c.s().functions.find(func);
    if (func == nullptr || it == c.s().functions.end())
    {
        return cudaErrorInvalidDeviceFunction;
    }
    out.function = &it->second;
    Module& m = *it->second.module;
    read_module(m);
    // Nothing is known about the module's images, so the architecture check is skipped and the
    // kernel is accepted with `info` null and version 0.
    if (m.images.empty())
    {
        return cudaSuccess;
    }
    int const sm = c.device().sm_version();
    // For a device of 86 and images of machine code 80, machine code 86 and PTX 80, all three can
    // run and machine code 86 wins. For a device of 90 the same module leaves just the PTX image,
    // since machine code needs the same major version.
    const simcuda::image::Image* best = nullptr;
    for (const auto& image : m.images)
    {
        // Machine code before PTX, then the newest target that runs.
        if (simcuda::image::runs_on(image, sm)
            && (best == nullptr || (best->ptx && !image.ptx) || (best->ptx == image.ptx && image.sm > best->sm)))
        {
            best = &image;
        }
    }
    if (best == nullptr)
    {
        // With the image check off the kernel counts as runnable but nothing is known of its
        // image: static shared memory reads as 0 and the version stays 0.
        return c.s().image_check ? cudaErrorNoKernelImageForDevice : cudaSuccess;
    }
    out.binary_version = best->sm;
    out.ptx = best->ptx;
    // An image that was listed but not read has no kernels, so `info` can stay null although an
    // image was chosen; users of `info` must test it.
    auto k = best->kernels.find(it->second.name);
    if (k != best->kernels.end())
    {
        out.info = &k->second;
    }
    return cudaSuccess;
}

// The first entry that matches decides, so a specific name part has to be set before a broader one
// that also matches.
int registers_of(const State& s, const Function& f)
{
    for (const auto& [part, registers] : s.registers)
    {
        if (name_matches(f, part))
        {
            return registers;
        }
    }
    return s.default_registers;
}

size_t static_shared(const Resolved& r)
{
    return r.info != nullptr ? r.info->static_shared : 0;
}

// Looking a kernel up creates its entry with both attributes unset. The reference is into the
// shared map and is meant for use under the Call's lock.
FunctionState& function_state(Call& c, const void* func)
{
    return c.s().function_state[{c.device_index(), func}];
}

// The kernel's limit on dynamic shared memory: the attribute, or what the
// default per-block limit leaves beside the static shared memory.
size_t max_dynamic_shared(Call& c, const void* func, const Resolved& r)
{
    // A value set through cudaFuncSetAttribute replaces the default entirely; it was checked
    // against the opt-in limit, together with the static bytes, when it was set.
    int const set = function_state(c, func).max_dynamic_shared;
    if (set >= 0)
    {
        return static_cast<size_t>(set);
    }
    size_t const limit = c.device().shared_memory_per_block;
    // The comparison keeps the unsigned subtraction from wrapping when static memory alone fills
    // the block. With a limit of 49152 bytes and 1024 static bytes, 48128 remain for dynamic use.
    return limit > static_shared(r) ? limit - static_shared(r) : 0;
}

// Parameter layout of a kernel: from any image that has its table, else from
// the configured sizes.
bool parameter_layout(const State& s, const Function& f, std::vector<simcuda::Parameter>& params, size_t& bytes)
{
    // Looks through all images, not just the one the device runs, so a kernel whose chosen image
    // could not be read still gets its layout from another. The images are filled in by
    // read_module, so resolve() has to run first, as it does in launch().
    for (const auto& image : f.module->images)
    {
        auto k = image.kernels.find(f.name);
        if (k != image.kernels.end() && k->second.has_param_info)
        {
            for (const auto& p : k->second.params)
            {
                params.push_back({p.offset, p.size});
            }
            bytes = k->second.param_bytes;
            return true;
        }
    }
    for (const auto& [part, sizes] : s.parameter_sizes)
    {
        if (name_matches(f, part))
        {
            size_t offset = 0;
            for (size_t size : sizes)
            {
                // Takes as alignment the largest power of two, up to 8, that divides the size.
                // Sizes {4, 8, 2} get alignments 4, 8 and 2 and so offsets 0, 8 and 16, for a
                // block of 18 bytes; no padding is added at the end.
                size_t align = 1;
                while (align < 8 && size % (align * 2) == 0)
                {
                    align *= 2;
                }
                offset = (offset + align - 1) / align * align;
                params.push_back({offset, size});
                offset += size;
            }
            bytes = offset;
            return true;
        }
    }
    // Not an error in itself: the launch is then recorded with parameters_known false and an empty
    // parameter block.
    return false;
}

// Builds the properties both for cudaGetDeviceProperties and for the occupancy calculation, so the
// two agree. Fields not set below are zero.
cudaDeviceProp properties_of(const simcuda::SimulatedDevice& d)
{
    cudaDeviceProp prop{};
    std::snprintf(prop.name, sizeof(prop.name), "%s", d.name.c_str());
    prop.totalGlobalMem = d.total_global_memory;
    prop.sharedMemPerBlock = d.shared_memory_per_block;
    prop.regsPerBlock = d.registers_per_block;
    prop.warpSize = d.warp_size;
    prop.maxThreadsPerBlock = d.max_threads_per_block;
    for (int i = 0; i < 3; ++i)
    {
        prop.maxThreadsDim[i] = int(kMaxBlockDim[i]);
        prop.maxGridSize[i] = int(kMaxGridDim[i]);
    }
    prop.totalConstMem = kConstantMemoryBytes;
    prop.major = d.major;
    prop.minor = d.minor;
    prop.multiProcessorCount = d.multiprocessor_count;
    prop.concurrentKernels = 1;
    prop.unifiedAddressing = 1;
    prop.l2CacheSize = d.l2_cache_bytes;
    prop.maxThreadsPerMultiProcessor = d.max_threads_per_multiprocessor;
    prop.sharedMemPerMultiprocessor = d.shared_memory_per_multiprocessor;
    prop.regsPerMultiprocessor = d.registers_per_multiprocessor;
    prop.sharedMemPerBlockOptin = d.shared_memory_per_block_optin;
    prop.maxBlocksPerMultiProcessor = d.max_blocks_per_multiprocessor;
    prop.reservedSharedMemPerBlock = d.reserved_shared_memory_per_block;
    return prop;
}

// Bytes from p to the end of the allocation that holds it; 0 when none does.
size_t bytes_to_end(const State& s, const void* p)
{
    auto const* c = static_cast<const char*>(p);
    // upper_bound gives the first allocation that starts after p, so the one before it is the sole
    // candidate to hold p. With a base of 0x1000 and 100 bytes, 0x1000 + 40 yields 60, while
    // 0x1000 + 100 is one past the end and yields 0.
    auto it = s.allocations.upper_bound(c);
    if (c == nullptr || it == s.allocations.begin())
    {
        return 0;
    }
    --it;
    size_t const offset = static_cast<size_t>(c - it->first);
    return offset < it->second ? it->second - offset : 0;
}

// Whether one allocation holds [p, p + bytes).
bool in_allocation(const State& s, const void* p, size_t bytes)
{
    size_t const available = bytes_to_end(s, p);
    // Comparing against what is left avoids computing p + bytes, which could overflow. A pointer
    // outside every allocation fails even for zero bytes.
    return available > 0 && bytes <= available;
}

} // namespace

// Used by DeviceSpan while an emulation runs. It takes the state's mutex, which is not recursive,
// so it must not be called while a Call is alive on the same thread.
size_t simcuda::detail::bytes_to_allocation_end(const void* p)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return bytes_to_end(s, p);
}

namespace {

void free_allocations(State& s)
{
    for (auto& [base, bytes] : s.allocations)
    {
        std::free(const_cast<char*>(base));
    }
    s.allocations.clear();
}

// What an emulation sees of an accepted launch.
simcuda::KernelRun kernel_run(Call& c, const simcuda::Launch& record, const Resolved& r)
{
    // Copies everything the emulation needs, because the emulation runs after the lock is
    // released, when the recorded launch and the Resolved may no longer be used.
    simcuda::KernelRun run;
    run.function = record.function;
    run.name = record.name;
    run.demangled = record.demangled;
    run.grid = record.grid;
    run.block = record.block;
    run.shared_memory = record.shared_memory;
    run.stream = record.stream;
    run.device_sm = c.device().sm_version();
    run.image_sm = r.binary_version;
    run.image_ptx = r.ptx;
    run.code_bytes = r.info != nullptr ? r.info->code_bytes : 0;
    for (const simcuda::Parameter& p : record.parameters)
    {
        run.parameter_offsets.push_back(p.offset);
        run.parameter_sizes.push_back(p.size);
    }
    run.parameter_block = record.parameter_block;
    return run;
}

// Shared by every launch entry point. Under the lock it resolves the kernel, packs its arguments,
// checks the launch against the device's limits and records it with its status; then, without the
// lock, it runs the emulation if the launch was accepted.
cudaError_t launch(const char* api, const void* func, dim3 grid, dim3 block, void** args, size_t shared,
                   cudaStream_t stream)
{
    // Declared outside the locked block so it survives it. Its `function` stays null unless the
    // launch was accepted in emulation mode, and that decides whether anything runs afterwards.
    simcuda::KernelRun run;
    cudaError_t status = cudaSuccess;
    {
        Call c(api);
        // A launch met by an absent device or a sticky error is not recorded at all.
        if (c.answered() && !c.injected())
        {
            return c.early();
        }
        // An injected failure is still recorded, with its status.
        simcuda::Launch record;
        record.function = func;
        record.grid = grid;
        record.block = block;
        record.shared_memory = shared;
        record.stream = stream;
        record.device = c.device_index();

        Resolved r;
        status = resolve(c, func, r);
        if (r.function != nullptr)
        {
            record.name = r.function->name;
            record.demangled = r.function->demangled;
            size_t bytes = 0;
            record.parameters_known = parameter_layout(c.s(), *r.function, record.parameters, bytes);
            // args holds one pointer per parameter, in the kernel's order. A null array is
            // acceptable only for a kernel that takes no parameters.
            if (record.parameters_known && (args != nullptr || record.parameters.empty()))
            {
                // Zero-filled first, so padding bytes, and parameters whose pointer is null, read
                // as 0 in the recorded block and compare the same from run to run.
                record.parameter_block.assign(bytes, 0);
                for (size_t i = 0; i < record.parameters.size(); ++i)
                {
                    const simcuda::Parameter& p = record.parameters[i];
                    // A parameter that would reach past the block is not copied, which keeps the
                    // memcpy inside the buffer.
                    if (p.offset + p.size <= bytes && args[i] != nullptr)
                    {
                        std::memcpy(record.parameter_block.data() + p.offset, args[i], p.size);
                    }
                }
            }
            else if (record.parameters_known)
            {
                // A failure already found by resolve() is kept; the null argument array is
                // reported only for a kernel that could otherwise run.
                status = status == cudaSuccess ? cudaErrorInvalidValue : status;
            }
        }
        if (c.answered())
        {
            // The injected status replaces whatever resolve() found, and none of the limits below
            // is checked.
            status = c.early();
        }
        else if (status == cudaSuccess)
        {
            const simcuda::SimulatedDevice& d = c.device();
            // The product is taken in 64 bits: a block of 4096 x 1024 x 1024 is 2^32 threads,
            // which would wrap to 0 in 32 bits and pass the thread limit.
            uint64_t const threads = uint64_t(block.x) * block.y * block.z;
            unsigned const b[3] = {block.x, block.y, block.z};
            unsigned const g[3] = {grid.x, grid.y, grid.z};
            bool fits = threads <= static_cast<uint64_t>(d.max_threads_per_block);
            for (int i = 0; i < 3; ++i)
            {
                // Zero extents are refused along with those too large, in the grid as well as in
                // the block.
                fits = fits && b[i] >= 1 && b[i] <= kMaxBlockDim[i] && g[i] >= 1 && g[i] <= kMaxGridDim[i];
            }
            if (!fits)
            {
                status = cudaErrorInvalidConfiguration;
            }
            else if (shared > max_dynamic_shared(c, func, r))
            {
                status = cudaErrorInvalidValue;
            }
            else
            {
                // A partly filled warp costs a full one, and each warp's registers are rounded up
                // to a multiple of 256. With 32-thread warps, 100 threads make 4 warps, and 33
                // registers per thread come to 1056, rounded to 1280 per warp; the block then
                // needs 5120.
                uint64_t const warps = (threads + d.warp_size - 1) / d.warp_size;
                uint64_t const per_warp
                    = (uint64_t(registers_of(c.s(), *r.function)) * d.warp_size + 255) / 256 * 256;
                if (per_warp * warps > static_cast<uint64_t>(d.registers_per_block))
                {
                    status = cudaErrorLaunchOutOfResources;
                }
            }
        }
        record.status = status;
        if (status == cudaSuccess && simcuda::emulation_enabled())
        {
            // Has to come before the record is moved into `launches`, which leaves its names and
            // parameter block unspecified.
            run = kernel_run(c, record, r);
        }
        c.s().launches.push_back(std::move(record));
        status = c.finish(status);
    }
    // The emulation runs without the lock; its fault corrupts the context.
    if (run.function != nullptr)
    {
        // The Call and its lock are gone by now; an emulation's memory accesses go through
        // bytes_to_allocation_end, which takes the same mutex.
        cudaError_t const fault = simcuda::detail::emulate(run);
        if (fault != cudaSuccess)
        {
            State& s = state();
            std::lock_guard<std::mutex> lock(s.mutex);
            // The fault does not change the result of this launch. It is met by the next runtime
            // call, whose Call constructor answers with the sticky status, much as an asynchronous
            // fault shows up on a real device.
            s.sticky = fault;
        }
    }
    return status;
}

// Shared by the blocking and the asynchronous memset. Apart from a call answered by an absent
// device or a sticky error, every call is recorded with its final status, including refused ones
// and those that write nothing.
cudaError_t memset_common(const char* api, void* p, int value, size_t bytes, cudaStream_t stream, bool async)
{
    Call c(api);
    if (c.answered() && !c.injected())
    {
        return c.early();
    }
    cudaError_t status = c.answered() ? c.early() : cudaSuccess;
    // A memset of zero bytes succeeds whatever the pointer, null included.
    if (status == cudaSuccess && bytes > 0)
    {
        if (p == nullptr)
        {
            status = cudaErrorInvalidValue;
        }
        else if (in_allocation(c.s(), p, bytes))
        {
            // Memory is written only when one allocation holds the whole range. Outside emulation
            // mode any other non-null address succeeds untouched, which lets tests pass made-up
            // device addresses that must not be dereferenced.
            std::memset(p, value, bytes);
        }
        else if (simcuda::emulation_enabled())
        {
            status = cudaErrorInvalidValue;   // a device refuses memory it does not hold
        }
    }
    c.s().memsets.push_back({p, value, bytes, stream, async, c.device_index(), status});
    return c.finish(status);
}

// Device memory is ordinary host memory here, so each direction ends in the same copy. The kind
// only decides which side must lie within one cudaMalloc allocation; for host-to-host and default
// copies the pointers merely have to be non-null.
cudaError_t memcpy_common(const char* api, void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    Call c(api);
    if (c.answered())
    {
        return c.early();
    }
    // Returns before the pointers and even the kind are looked at.
    if (bytes == 0)
    {
        return cudaSuccess;
    }
    bool const dst_device = in_allocation(c.s(), dst, bytes);
    bool const src_device = in_allocation(c.s(), src, bytes);
    bool ok = dst != nullptr && src != nullptr;
    switch (kind)
    {
    case cudaMemcpyHostToHost: break;
    // Only the device side is checked. With 64 bytes left in the destination's allocation, a copy
    // of 65 is refused before anything is written.
    case cudaMemcpyHostToDevice: ok = ok && dst_device; break;
    case cudaMemcpyDeviceToHost: ok = ok && src_device; break;
    case cudaMemcpyDeviceToDevice: ok = ok && dst_device && src_device; break;
    case cudaMemcpyDefault: break;
    default: return c.finish(cudaErrorInvalidMemcpyDirection);
    }
    if (!ok)
    {
        return c.finish(cudaErrorInvalidValue);
    }
    // memmove rather than memcpy, because source and destination may overlap within one
    // allocation.
    std::memmove(dst, src, bytes);
    return cudaSuccess;
}

cudaError_t occupancy(const char* api, int* blocks, const void* func, int block_size, size_t dynamic,
                      unsigned int flags)
{
    Call c(api);
    if (c.answered())
    {
        return c.early();
    }
    // The caching override is the one flag accepted; any other bit is refused, as is a null
    // output.
    if (blocks == nullptr || (flags & ~unsigned(cudaOccupancyDisableCachingOverride)) != 0)
    {
        return c.finish(cudaErrorInvalidValue);
    }
    Resolved r;
    if (cudaError_t const status = resolve(c, func, r); status != cudaSuccess)
    {
        return c.finish(status);
    }
    cudaOccDeviceProp const device(properties_of(c.device()));
    cudaOccFuncAttributes attributes;
    attributes.maxThreadsPerBlock = c.device().max_threads_per_block;
    attributes.numRegs = registers_of(c.s(), *r.function);
    attributes.sharedSizeBytes = static_shared(r);
    attributes.partitionedGCConfig = PARTITIONED_GC_OFF;
    attributes.shmemLimitConfig = FUNC_SHMEM_LIMIT_OPTIN;
    attributes.maxDynamicSharedSizeBytes = max_dynamic_shared(c, func, r);
    attributes.numBlockBarriers = 1;
    cudaOccDeviceState device_state;
    // Passes the carveout set by cudaFuncSetAttribute, or -1 when none was set.
    device_state.carveoutConfig = function_state(c, func).carveout;
    cudaOccResult result{};
    // The calculation itself is the toolkit's own host code from cuda_occupancy.h. It sees just
    // the simulated device and the configured register count, so results change with set_registers
    // and configure_device.
    if (cudaOccMaxActiveBlocksPerMultiprocessor(&result, &device, &attributes, &device_state, block_size, dynamic)
        != CUDA_OCC_SUCCESS)
    {
        return c.finish(cudaErrorInvalidValue);
    }
    *blocks = result.activeBlocksPerMultiprocessor;
    return cudaSuccess;
}

Function* registered(State& s, const void* func)
{
    auto it = s.functions.find(func);
    return it == s.functions.end() ? nullptr : &it->second;
}

// Runs `body` on the state under its lock.
template <typename Body>
auto locked(Body body)
{
    // The return type is deduced by value, so the control functions hand out copies made while the
    // lock is held. `body` must not call another function that takes the lock, since the mutex is
    // not recursive.
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return body(s);
}

// Clears what was observed, not what was configured: devices, injections, limits and the sticky
// error stay. reset() and clear_records() share it.
void clear_recordings(State& s)
{
    s.calls.clear();
    s.launches.clear();
    s.attribute_calls.clear();
    s.memsets.clear();
}

// A call with one output: answered early, refused for a null output, else the
// body's status (the body writes the output only when it succeeds).
template <typename T, typename Body>
cudaError_t with_output(const char* api, T* out, Body body)
{
    // The early status comes before the null check, so an absent device or a sticky error is
    // reported even for a null output pointer.
    Call c(api);
    if (c.answered())
    {
        return c.early();
    }
    if (out == nullptr)
    {
        return c.finish(cudaErrorInvalidValue);
    }
    return c.finish(body(c, *out));
}

} // namespace

// ---------------------------------------------------------------------------
// Control API
// ---------------------------------------------------------------------------

namespace simcuda {

SimulatedDevice architecture(int sm)
{
    // Starts from the defaults of SimulatedDevice, which are those of 8.0, so that case changes
    // nothing and the others set only what differs.
    SimulatedDevice d;
    // The number is ten times the major version plus the minor: 86 gives 8 and 6.
    d.major = sm / 10;
    d.minor = sm % 10;
    d.name = "simcuda sm_" + std::to_string(sm);
    switch (sm)
    {
    case 70:
        d.multiprocessor_count = 80;
        d.shared_memory_per_block_optin = 96 * 1024;
        d.shared_memory_per_multiprocessor = 96 * 1024;
        d.reserved_shared_memory_per_block = 0;
        d.total_global_memory = size_t(16) << 30;
        d.l2_cache_bytes = 6 << 20;
        break;
    case 75:
        d.multiprocessor_count = 40;
        d.shared_memory_per_block_optin = 64 * 1024;
        d.shared_memory_per_multiprocessor = 64 * 1024;
        d.reserved_shared_memory_per_block = 0;
        d.max_threads_per_multiprocessor = 1024;
        d.max_blocks_per_multiprocessor = 16;
        d.total_global_memory = size_t(16) << 30;
        d.l2_cache_bytes = 4 << 20;
        break;
    case 80:
        break;
    case 86:
    case 89:
        // 86 and 89 share their shared-memory and thread limits; processor count, blocks per
        // processor and L2 size are chosen per chip.
        d.multiprocessor_count = sm == 86 ? 72 : 58;
        d.shared_memory_per_block_optin = 99 * 1024;
        d.shared_memory_per_multiprocessor = 100 * 1024;
        d.max_threads_per_multiprocessor = 1536;
        d.max_blocks_per_multiprocessor = sm == 86 ? 16 : 24;
        d.total_global_memory = size_t(24) << 30;
        d.l2_cache_bytes = sm == 86 ? 6 << 20 : 48 << 20;
        break;
    case 90:
        d.multiprocessor_count = 132;
        d.shared_memory_per_block_optin = 227 * 1024;
        d.shared_memory_per_multiprocessor = 228 * 1024;
        d.total_global_memory = size_t(80) << 30;
        d.l2_cache_bytes = 50 << 20;
        break;
    default: throw std::invalid_argument("simcuda: no defaults for compute capability " + std::to_string(sm));
    }
    return d;
}

// Returns to the starting device and drops settings, recordings and allocations; device pointers
// obtained earlier dangle afterwards. Modules and functions are kept, because their registration
// runs when the program or a library is loaded and would not be repeated.
void reset()
{
    locked([](State& s) {
        s.devices.assign(1, architecture(starting_architecture()));
        s.absent_status = cudaErrorNoDevice;
        s.sticky = cudaSuccess;
        s.function_state.clear();
        s.registers.clear();
        s.default_registers = 32;
        s.parameter_sizes.clear();
        s.image_check = true;
        s.injections.clear();
        clear_recordings(s);
        free_allocations(s);
        // Makes every thread drop its own state at its next call; see thread_state().
        ++s.generation;
    });
    simcuda::detail::clear_emulation_faults();
}

void set_devices(const std::vector<SimulatedDevice>& devices)
{
    // A thread whose current ordinal no longer exists falls back to device 0 at its next call. An
    // empty list makes calls answer with the absent status.
    locked([&](State& s) { s.devices = devices; });
}

void set_device_count(int count, int sm)
{
    // A negative count is taken as none. The architecture is looked up even then, so an unknown sm
    // throws for any count.
    set_devices(std::vector<SimulatedDevice>(static_cast<size_t>(std::max(count, 0)), architecture(sm)));
}

void configure_device(int ordinal, const SimulatedDevice& properties)
{
    // at() throws std::out_of_range for an ordinal that does not exist, and the lock is released
    // as the exception passes.
    locked([&](State& s) { s.devices.at(static_cast<size_t>(ordinal)) = properties; });
}

SimulatedDevice device(int ordinal)
{
    return locked([&](State& s) { return s.devices.at(static_cast<size_t>(ordinal)); });
}

void set_absent_status(cudaError_t status)
{
    locked([&](State& s) { s.absent_status = status; });
}

void set_sticky_error(cudaError_t status)
{
    // Stays until it is replaced; passing cudaSuccess or calling reset() ends it.
    locked([&](State& s) { s.sticky = status; });
}

void set_registers(const std::string& name_part, int registers)
{
    locked([&](State& s) { s.registers.emplace_back(name_part, registers); });
}

void set_default_registers(int registers)
{
    locked([&](State& s) { s.default_registers = registers; });
}

void set_parameter_sizes(const std::string& name_part, const std::vector<size_t>& sizes)
{
    // Consulted only for kernels whose parameter table is in none of their images, and the first
    // matching name part wins.
    locked([&](State& s) { s.parameter_sizes.emplace_back(name_part, sizes); });
}

void set_image_check(bool enabled)
{
    locked([&](State& s) { s.image_check = enabled; });
}

void fail(const std::string& function, cudaError_t status, int nth)
{
    // `function` must equal the name the entry point gives to Call. Launches through the <<<>>>
    // path count as "cudaLaunchKernel" too.
    locked([&](State& s) { s.injections.push_back({function, status, nth}); });
}

void clear_failures()
{
    locked([](State& s) { s.injections.clear(); });
}

std::vector<Launch> launches()
{
    return locked([](State& s) { return s.launches; });
}

std::vector<FuncAttributeCall> func_attribute_calls()
{
    return locked([](State& s) { return s.attribute_calls; });
}

std::vector<MemsetCall> memsets()
{
    return locked([](State& s) { return s.memsets; });
}

int call_count(const std::string& function)
{
    // Counts every attempt since the last clearing, including those answered by an injected,
    // sticky or absent-device status.
    return locked([&](State& s) {
        auto it = s.calls.find(function);
        return it == s.calls.end() ? 0 : it->second;
    });
}

void clear_records()
{
    locked([](State& s) { clear_recordings(s); });
}

std::string kernel_name(const void* function)
{
    return locked([&](State& s) {
        Function const* f = registered(s, function);
        return f != nullptr ? f->name : std::string();
    });
}

std::vector<int> image_architectures(const void* function)
{
    return locked([&](State& s) {
        std::vector<int> archs;
        if (Function* f = registered(s, function))
        {
            // The images may not have been read yet, since a module is parsed on demand and not at
            // registration.
            read_module(*f->module);
            for (const auto& image : f->module->images)
            {
                if (!image.ptx)
                {
                    archs.push_back(image.sm);
                }
            }
        }
        return archs;
    });
}

} // namespace simcuda

// ---------------------------------------------------------------------------
// Hooks of nvcc's generated host code (crt/host_runtime.h, crt/device_functions.h)
// ---------------------------------------------------------------------------

extern "C" {

// A wrapper with an unexpected magic or version still gets a handle, but its `fatbin` stays null;
// kernels registered under it are then treated as having unknown images.
void** __cudaRegisterFatBinary(void* fat_cubin)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls["__cudaRegisterFatBinary"];
    auto m = std::make_unique<Module>();
    auto const* wrapper = static_cast<const __fatBinC_Wrapper_t*>(fat_cubin);
    if (wrapper != nullptr && static_cast<unsigned>(wrapper->magic) == FATBINC_MAGIC
        && wrapper->version == FATBINC_VERSION)
    {
        m->fatbin = wrapper->data;
    }
    // Taken before the pointer is moved into the list. The move transfers ownership without moving
    // the Module itself, so the handle stays correct.
    void** handle = &m->handle_slot;
    s.modules.push_back(std::move(m));
    return handle;
}

void __cudaRegisterFatBinaryEnd(void** /*handle*/) {}

// Forgets the module's functions, so a later launch through one of their addresses gets
// cudaErrorInvalidDeviceFunction. erase() returns the next iterator, which keeps the loop valid
// while it removes entries.
void __cudaUnregisterFatBinary(void** handle)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto* m = reinterpret_cast<Module*>(handle);
    for (auto it = s.functions.begin(); it != s.functions.end();)
    {
        it = it->second.module == m ? s.functions.erase(it) : std::next(it);
    }
}

void __cudaRegisterFunction(void** handle, const char* host_function, char* /*device_function*/,
                            const char* device_name, int /*thread_limit*/, uint3* /*tid*/, uint3* /*bid*/,
                            dim3* /*block*/, dim3* /*grid*/, int* /*warp_size*/)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.calls["__cudaRegisterFunction"];
    // Keyed by the host stub's address, which is what launches and attribute calls pass in.
    // Registering the same address again overwrites the entry.
    Function& f = s.functions[host_function];
    f.module = reinterpret_cast<Module*>(handle);
    f.name = device_name;
    f.demangled = demangle(f.name);
}

void __cudaRegisterVar(void** /*handle*/, char* /*host_var*/, char* /*device_address*/, const char* /*device_name*/,
                       int /*ext*/, size_t /*size*/, int /*constant*/, int /*global*/)
{
}

void __cudaRegisterManagedVar(void** /*handle*/, void** /*host_var_address*/, char* /*device_address*/,
                              const char* /*device_name*/, int /*ext*/, size_t /*size*/, int /*constant*/,
                              int /*global*/)
{
}

char __cudaInitModule(void** /*handle*/)
{
    return 1;
}

unsigned __cudaPushCallConfiguration(dim3 grid, dim3 block, size_t shared_memory, struct CUstream_st* stream)
{
    // First half of a <<<>>> launch: the configuration waits on this thread's stack until the
    // kernel's host stub pops it. No lock is needed, because the stack belongs to the thread.
    thread_state().configurations.push_back({grid, block, shared_memory, stream});
    return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3* grid, dim3* block, size_t* shared_memory, void* stream)
{
    ThreadState& t = thread_state();
    // An empty stack leaves the outputs untouched.
    if (t.configurations.empty())
    {
        return cudaErrorMissingConfiguration;
    }
    // Last in, first out, so a launch made while another's arguments are being evaluated takes its
    // own configuration and leaves the outer one in place.
    CallConfiguration const c = t.configurations.back();
    t.configurations.pop_back();
    *grid = c.grid;
    *block = c.block;
    *shared_memory = c.shared_memory;
    *static_cast<cudaStream_t*>(stream) = c.stream;
    return cudaSuccess;
}

// The kernel handle of the <<<>>> path is the host function's address.
cudaError_t __cudaGetKernel(cudaKernel_t* kernel, const void* function)
{
    *kernel = reinterpret_cast<cudaKernel_t>(const_cast<void*>(function));
    // The address is not checked here; an unregistered one is refused when it is launched.
    return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared_memory,
                               cudaStream_t stream)
{
    // Uses the public entry point's name, so call counts and injections cover both ways of
    // launching.
    return launch("cudaLaunchKernel", reinterpret_cast<const void*>(kernel), grid, block, args, shared_memory, stream);
}

cudaError_t __cudaLaunchKernel_ptsz(cudaKernel_t kernel, dim3 grid, dim3 block, void** args, size_t shared_memory,
                                    cudaStream_t stream)
{
    return __cudaLaunchKernel(kernel, grid, block, args, shared_memory, stream);
}

} // extern "C"

// ---------------------------------------------------------------------------
// Runtime entry points (declared by cuda_runtime_api.h)
// ---------------------------------------------------------------------------

extern "C" {

const char* cudaGetErrorName(cudaError_t error)
{
    // Takes no lock and makes no Call, so asking for a name is not counted, cannot be made to fail
    // and leaves the last error alone.
    const ErrorText* e = find_error(error);
    return e != nullptr ? e->name : "unrecognized error code";
}

const char* cudaGetErrorString(cudaError_t error)
{
    const ErrorText* e = find_error(error);
    return e != nullptr ? e->text : "unrecognized error code";
}

cudaError_t cudaGetLastError()
{
    Call c("cudaGetLastError");
    if (c.answered())
    {
        return c.early();
    }
    cudaError_t const last = c.thread().last;
    // Reading clears the thread's error, so a second query returns success. A sticky or
    // absent-device status was answered above and is not cleared by asking.
    c.thread().last = cudaSuccess;
    return last;
}

cudaError_t cudaPeekAtLastError()
{
    Call c("cudaPeekAtLastError");
    return c.answered() ? c.early() : c.thread().last;
}

cudaError_t cudaGetDeviceCount(int* count)
{
    return with_output("cudaGetDeviceCount", count, [](Call& c, int& out) {
        out = static_cast<int>(c.s().devices.size());
        return cudaSuccess;
    });
}

cudaError_t cudaGetDevice(int* device)
{
    return with_output("cudaGetDevice", device, [](Call& c, int& out) {
        out = c.thread().device;
        return cudaSuccess;
    });
}

cudaError_t cudaSetDevice(int device)
{
    Call c("cudaSetDevice");
    if (c.answered())
    {
        return c.early();
    }
    if (!c.valid_device(device))
    {
        return c.finish(cudaErrorInvalidDevice);
    }
    // Reached only for an existing ordinal; after a refused call the thread keeps its current
    // device.
    c.thread().device = device;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device)
{
    return with_output("cudaDeviceGetAttribute", value, [&](Call& c, int& out) {
        // Answers for the device named in the argument, which need not be the thread's current
        // one.
        if (!c.valid_device(device))
        {
            return cudaErrorInvalidDevice;
        }
        const simcuda::SimulatedDevice& d = c.s().devices[static_cast<size_t>(device)];
        // Clamps to INT_MAX, because the sizes are size_t while the attribute is an int.
        auto as_int = [](size_t v) { return static_cast<int>(std::min<size_t>(v, INT_MAX)); };
        int v = 0;
        switch (attr)
        {
        case cudaDevAttrComputeCapabilityMajor: v = d.major; break;
        case cudaDevAttrComputeCapabilityMinor: v = d.minor; break;
        case cudaDevAttrMultiProcessorCount: v = d.multiprocessor_count; break;
        case cudaDevAttrMaxSharedMemoryPerBlock: v = as_int(d.shared_memory_per_block); break;
        case cudaDevAttrMaxSharedMemoryPerBlockOptin: v = as_int(d.shared_memory_per_block_optin); break;
        case cudaDevAttrMaxSharedMemoryPerMultiprocessor: v = as_int(d.shared_memory_per_multiprocessor); break;
        case cudaDevAttrReservedSharedMemoryPerBlock: v = as_int(d.reserved_shared_memory_per_block); break;
        case cudaDevAttrMaxRegistersPerBlock: v = d.registers_per_block; break;
        case cudaDevAttrMaxRegistersPerMultiprocessor: v = d.registers_per_multiprocessor; break;
        case cudaDevAttrMaxThreadsPerBlock: v = d.max_threads_per_block; break;
        case cudaDevAttrMaxThreadsPerMultiProcessor: v = d.max_threads_per_multiprocessor; break;
        case cudaDevAttrMaxBlocksPerMultiprocessor: v = d.max_blocks_per_multiprocessor; break;
        case cudaDevAttrWarpSize: v = d.warp_size; break;
        case cudaDevAttrMaxBlockDimX: v = int(kMaxBlockDim[0]); break;
        case cudaDevAttrMaxBlockDimY: v = int(kMaxBlockDim[1]); break;
        case cudaDevAttrMaxBlockDimZ: v = int(kMaxBlockDim[2]); break;
        case cudaDevAttrMaxGridDimX: v = int(kMaxGridDim[0]); break;
        case cudaDevAttrMaxGridDimY: v = int(kMaxGridDim[1]); break;
        case cudaDevAttrMaxGridDimZ: v = int(kMaxGridDim[2]); break;
        case cudaDevAttrL2CacheSize: v = d.l2_cache_bytes; break;
        case cudaDevAttrTotalConstantMemory: v = kConstantMemoryBytes; break;
        case cudaDevAttrConcurrentKernels:
        case cudaDevAttrUnifiedAddressing: v = 1; break;
        // An attribute that is not simulated is an error, so a caller does not take a made-up 0
        // for an answer; the output is left unwritten.
        default: return cudaErrorInvalidValue;
        }
        out = v;
        return cudaSuccess;
    });
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* properties, int device)
{
    return with_output("cudaGetDeviceProperties", properties, [&](Call& c, cudaDeviceProp& out) {
        if (!c.valid_device(device))
        {
            return cudaErrorInvalidDevice;
        }
        out = properties_of(c.s().devices[static_cast<size_t>(device)]);
        return cudaSuccess;
    });
}

cudaError_t cudaDriverGetVersion(int* version)
{
    return with_output("cudaDriverGetVersion", version, [](Call&, int& out) {
        // Driver and runtime both report the version of the headers this was built with, so a
        // comparison of the two finds them equal.
        out = CUDART_VERSION;
        return cudaSuccess;
    });
}

cudaError_t cudaRuntimeGetVersion(int* version)
{
    return with_output("cudaRuntimeGetVersion", version, [](Call&, int& out) {
        out = CUDART_VERSION;
        return cudaSuccess;
    });
}

// Like a launch, the call is recorded even when it is refused or fails by injection, but not when
// a sticky error or an absent device answers it.
cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr, int value)
{
    Call c("cudaFuncSetAttribute");
    if (c.answered() && !c.injected())
    {
        return c.early();
    }
    Function const* f = registered(c.s(), func);
    simcuda::FuncAttributeCall record;
    record.function = func;
    record.name = f != nullptr ? f->name : std::string();
    record.demangled = f != nullptr ? f->demangled : std::string();
    record.attribute = attr;
    record.value = value;
    record.device = c.device_index();
    cudaError_t status = cudaSuccess;
    Resolved r;
    if (c.answered())
    {
        status = c.early();
    }
    else if ((status = resolve(c, func, r)) == cudaSuccess)
    {
        FunctionState& fs = function_state(c, func);
        if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize)
        {
            size_t const optin = c.device().shared_memory_per_block_optin;
            // Testing for a negative value first keeps the cast from turning it into a huge size.
            // The limit covers static and dynamic memory together: with 65536 opt-in bytes and
            // 1024 static, 64512 is the largest value accepted.
            if (value < 0 || static_cast<size_t>(value) + static_shared(r) > optin)
            {
                status = cudaErrorInvalidValue;
            }
            else
            {
                fs.max_dynamic_shared = value;
            }
        }
        else if (attr == cudaFuncAttributePreferredSharedMemoryCarveout)
        {
            // A percentage from 0 to 100, or -1 to return to the unset state.
            if (value < -1 || value > 100)
            {
                status = cudaErrorInvalidValue;
            }
            else
            {
                fs.carveout = value;
            }
        }
        else if (attr < 0 || attr >= cudaFuncAttributeMax)
        {
            status = cudaErrorInvalidValue;
        }
    }
    c.s().attribute_calls.push_back(std::move(record));
    c.s().attribute_calls.back().status = status;
    return c.finish(status);
}

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attributes, const void* func)
{
    return with_output("cudaFuncGetAttributes", attributes, [&](Call& c, cudaFuncAttributes& out) {
        Resolved r;
        if (cudaError_t const status = resolve(c, func, r); status != cudaSuccess)
        {
            return status;
        }
        out = cudaFuncAttributes{};
        out.sharedSizeBytes = static_shared(r);
        out.maxThreadsPerBlock = c.device().max_threads_per_block;
        out.numRegs = registers_of(c.s(), *r.function);
        out.ptxVersion = r.binary_version;
        out.binaryVersion = r.binary_version;
        // Reflects the current attribute: after a successful cudaFuncSetAttribute it is the value
        // set, before that what the default limit leaves.
        out.maxDynamicSharedSizeBytes = static_cast<int>(max_dynamic_shared(c, func, r));
        out.preferredShmemCarveout = function_state(c, func).carveout;
        return cudaSuccess;
    });
}

cudaError_t cudaFuncSetCacheConfig(const void* func, cudaFuncCache /*config*/)
{
    Call c("cudaFuncSetCacheConfig");
    if (c.answered())
    {
        return c.early();
    }
    Resolved r;
    // The setting itself has no effect; the call only checks that the kernel is registered and has
    // an image for the device.
    return c.finish(resolve(c, func, r));
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* func, int block_size,
                                                          size_t dynamic_shared)
{
    return occupancy("cudaOccupancyMaxActiveBlocksPerMultiprocessor", num_blocks, func, block_size, dynamic_shared,
                     cudaOccupancyDefault);
}

cudaError_t cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* num_blocks, const void* func,
                                                                   int block_size, size_t dynamic_shared,
                                                                   unsigned int flags)
{
    return occupancy("cudaOccupancyMaxActiveBlocksPerMultiprocessorWithFlags", num_blocks, func, block_size,
                     dynamic_shared, flags);
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared_memory,
                             cudaStream_t stream)
{
    return launch("cudaLaunchKernel", func, grid, block, args, shared_memory, stream);
}

cudaError_t cudaMalloc(void** p, size_t bytes)
{
    return with_output("cudaMalloc", p, [&](Call& c, void*& out) {
        // 256-byte aligned like device allocations; at least one byte so every
        // allocation has its own address.
        size_t const rounded = (std::max<size_t>(bytes, 1) + 255) / 256 * 256;
        // aligned_alloc requires a size that is a multiple of the alignment, hence the rounding:
        // 100 bytes become 256, and so does a request for 0.
        void* memory = std::aligned_alloc(256, rounded);
        if (memory == nullptr)
        {
            return cudaErrorMemoryAllocation;
        }
        if (simcuda::emulation_enabled())
        {
            std::memset(memory, simcuda::kFreshMemoryByte, rounded);
        }
        // Records the size asked for, not the rounded one, so an access to byte 100 of a 100-byte
        // allocation counts as outside although the host memory extends to 256.
        c.s().allocations[static_cast<char*>(memory)] = bytes;
        out = memory;
        return cudaSuccess;
    });
}

cudaError_t cudaFree(void* p)
{
    Call c("cudaFree");
    if (c.answered())
    {
        return c.early();
    }
    if (p == nullptr)
    {
        return cudaSuccess;
    }
    // An exact lookup: a pointer into the middle of an allocation, or one already freed, is
    // refused instead of reaching std::free.
    auto it = c.s().allocations.find(static_cast<char*>(p));
    if (it == c.s().allocations.end())
    {
        return c.finish(cudaErrorInvalidValue);
    }
    std::free(p);
    c.s().allocations.erase(it);
    return cudaSuccess;
}

cudaError_t cudaMemset(void* p, int value, size_t bytes)
{
    return memset_common("cudaMemset", p, value, bytes, nullptr, false);
}

cudaError_t cudaMemsetAsync(void* p, int value, size_t bytes, cudaStream_t stream)
{
    return memset_common("cudaMemsetAsync", p, value, bytes, stream, true);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind)
{
    return memcpy_common("cudaMemcpy", dst, src, bytes, kind);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t /*stream*/)
{
    return memcpy_common("cudaMemcpyAsync", dst, src, bytes, kind);
}

cudaError_t cudaStreamSynchronize(cudaStream_t /*stream*/)
{
    Call c("cudaStreamSynchronize");
    // Work has already finished when its call returns, so there is nothing to wait for; what
    // remains is to report a pending status, such as the fault of an emulated launch.
    return c.answered() ? c.early() : cudaSuccess;
}

cudaError_t cudaDeviceSynchronize()
{
    Call c("cudaDeviceSynchronize");
    return c.answered() ? c.early() : cudaSuccess;
}

} // extern "C"
