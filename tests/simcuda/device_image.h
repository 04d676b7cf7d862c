#pragma once

// Reader for the device code that nvcc embeds in every CUDA translation unit:
// a fat binary holding one ELF image (cubin) per target architecture and,
// optionally, PTX. The simulated device reads from it which architectures a
// kernel can run on, its parameter layout and its static shared memory.
// Compressed images are listed with their architecture but not read.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace simcuda::image {

struct Param
{
    size_t offset = 0;
    size_t size = 0;
};

struct KernelInfo
{
    bool has_param_info = false;   // the image carries the kernel's parameter table
    std::vector<Param> params;     // by ordinal
    size_t param_bytes = 0;        // size of the parameter block, padding included
    size_t static_shared = 0;      // bytes of __shared__ variables
    size_t code_bytes = 0;         // machine code (.text section)
};

struct Image
{
    int sm = 0;                    // 10 * major + minor of the target
    bool ptx = false;              // PTX (runs on sm and above) or machine code (same major, minor at least sm's)
    bool readable = false;         // an uncompressed ELF image that was read
    std::map<std::string, KernelInfo> kernels;   // by mangled name
};

// Reads the fat binary whose header starts at `fatbin`. Returns no image when
// the header is not a fat binary header.
std::vector<Image> read_fatbin(const void* fatbin);

// Reads the kernels of one ELF image of `size` bytes into `kernels`.
void read_elf(const unsigned char* data, size_t size, std::map<std::string, KernelInfo>& kernels);

// Whether a device of compute capability `sm` (10 * major + minor) can run the image.
bool runs_on(const Image& image, int sm);

} // namespace simcuda::image
