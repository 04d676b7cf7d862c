/*
 * Parses a fat binary held in memory into a list of images and gathers facts about each kernel
 * from the ELF images. read_fatbin walks the entries and hands uncompressed ELF payloads to
 * read_elf, which goes through the section headers and files what it finds under the kernel name
 * that ends the section name. read_kernel_info decodes the parameter records of one such section.
 * Malformed input raises no error: each walk stops and keeps what it has gathered so far. runs_on
 * is separate and compares an image's sm number with a device's.
 */
#include "device_image.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace simcuda::image {
namespace {

// Copies through memcpy because the fields sit at arbitrary byte offsets, where a cast pointer
// could be misaligned. The caller checks the bounds.
template <typename T>
T load(const unsigned char* p)
{
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

// Fat binary layout: a 16-byte header (magic, version, header size, size of the
// entries that follow), then entries, each a header and its payload.
constexpr uint32_t kFatbinMagic = 0xBA55ED50u;
constexpr size_t kFatbinHeaderBytes = 16;
constexpr size_t kEntryHeaderBytes = 64;   // the fields read below lie in the first 64 bytes
constexpr uint16_t kEntryPtx = 1;
constexpr uint16_t kEntryElf = 2;
constexpr uint64_t kEntryCompressedFlags = 0x2000u | 0x8000u;   // LZ4, Zstandard

// Records of a kernel's .nv.info section: format byte, attribute byte, value.
constexpr unsigned char kFormatNoValue = 1;
constexpr unsigned char kFormatByte = 2;
constexpr unsigned char kFormatHalf = 3;
constexpr unsigned char kFormatSized = 4;
constexpr unsigned char kAttrParamInfo = 0x17;        // u32 index, u16 ordinal, u16 offset, u32 (size << 18 | flags)
constexpr unsigned char kAttrParamBlockSize = 0x19;   // u16 bytes

void read_kernel_info(const unsigned char* p, size_t size, KernelInfo& info)
{
    info.has_param_info = true;
    size_t pos = 0;
    // Every record takes at least four bytes, two of header and two of value or length, so the
    // reads before the sized payload stay in bounds.
    while (pos + 4 <= size)
    {
        unsigned char const format = p[pos];
        unsigned char const attribute = p[pos + 1];
        pos += 2;
        if (format == kFormatNoValue || format == kFormatByte)
        {
            pos += 2;
        }
        else if (format == kFormatHalf)
        {
            if (attribute == kAttrParamBlockSize)
            {
                info.param_bytes = load<uint16_t>(p + pos);
            }
            pos += 2;
        }
        else if (format == kFormatSized)
        {
            size_t const length = load<uint16_t>(p + pos);
            pos += 2;
            // A payload that runs past the section ends the walk; parameters already stored are
            // kept.
            if (pos + length > size)
            {
                return;
            }
            if (attribute == kAttrParamInfo && length >= 12)
            {
                size_t const ordinal = load<uint16_t>(p + pos + 4);
                Param param;
                param.offset = load<uint16_t>(p + pos + 6);
                // The size is the upper 14 bits: 0x00200000 >> 18 gives 8 bytes.
                param.size = (load<uint32_t>(p + pos + 8) >> 18) & 0x3fffu;
                // Records may come in any order, so the vector grows to the highest ordinal seen,
                // and ordinals without a record keep a default Param.
                if (ordinal >= info.params.size())
                {
                    info.params.resize(ordinal + 1);
                }
                info.params[ordinal] = param;
            }
            pos += length;
        }
        else
        {
            return;   // unknown record format: the rest cannot be walked
        }
    }
}

bool starts_with(const std::string& s, const char* prefix, std::string* rest)
{
    size_t const n = std::strlen(prefix);
    if (s.compare(0, n, prefix) != 0)
    {
        return false;
    }
    *rest = s.substr(n);
    return true;
}

} // namespace

void read_elf(const unsigned char* d, size_t size, std::map<std::string, KernelInfo>& kernels)
{
    // 64-bit little-endian ELF only.
    if (size < 64 || std::memcmp(d, "\x7f" "ELF", 4) != 0 || d[4] != 2 || d[5] != 1)
    {
        return;
    }
    uint64_t const shoff = load<uint64_t>(d + 0x28);
    size_t const shentsize = load<uint16_t>(d + 0x3a);
    size_t const shnum = load<uint16_t>(d + 0x3c);
    size_t const shstrndx = load<uint16_t>(d + 0x3e);
    // Comparing against size - shoff, after shoff > size is ruled out, avoids the wraparound that
    // adding to a 64-bit file offset could cause. The product of two 16-bit values cannot
    // overflow.
    if (shentsize < 64 || shstrndx >= shnum || shoff > size || shnum * shentsize > size - shoff)
    {
        return;
    }
    struct Section
    {
        uint32_t name;
        uint64_t offset;
        uint64_t size;
    };
    // Needs i < shnum; the table check above then covers every header read here.
    auto section = [&](size_t i) {
        unsigned char const* h = d + shoff + i * shentsize;
        return Section{load<uint32_t>(h), load<uint64_t>(h + 0x18), load<uint64_t>(h + 0x20)};
    };
    Section const names = section(shstrndx);
    if (names.offset > size || names.size > size - names.offset)
    {
        return;
    }
    // strnlen keeps a name without a terminator inside the string table.
    auto name_of = [&](const Section& s) {
        if (s.name >= names.size)
        {
            return std::string();
        }
        const char* begin = reinterpret_cast<const char*>(d + names.offset + s.name);
        return std::string(begin, strnlen(begin, names.size - s.name));
    };
    for (size_t i = 0; i < shnum; ++i)
    {
        Section const s = section(i);
        std::string const name = name_of(s);
        std::string kernel;
        if (starts_with(name, ".nv.info.", &kernel))
        {
            if (s.offset <= size && s.size <= size - s.offset)
            {
                read_kernel_info(d + s.offset, s.size, kernels[kernel]);
            }
        }
        else if (starts_with(name, ".text.", &kernel))
        {
            // Indexing creates the entry if needed, so a kernel's sections can come in any order
            // and each fills its own fields.
            kernels[kernel].code_bytes = s.size;
        }
        else if (starts_with(name, ".nv.shared.", &kernel))
        {
            kernels[kernel].static_shared = s.size;   // no bits in the file: the size is the variables' bytes
        }
    }
    // Runs after all sections are read. The block must reach the end of its furthest parameter:
    // offset 8 with size 4 raises param_bytes to at least 12, while a larger recorded block size
    // stays.
    for (auto& [name, info] : kernels)
    {
        for (const Param& p : info.params)
        {
            info.param_bytes = std::max(info.param_bytes, p.offset + p.size);
        }
    }
}

// No length is passed in, so the walk's end comes from the header's own size field. A null pointer
// or wrong magic gives an empty list.
std::vector<Image> read_fatbin(const void* fatbin)
{
    std::vector<Image> images;
    auto const* d = static_cast<const unsigned char*>(fatbin);
    if (d == nullptr || load<uint32_t>(d) != kFatbinMagic)
    {
        return images;
    }
    size_t const header = load<uint16_t>(d + 6);
    uint64_t const total = load<uint64_t>(d + 8);
    // The cap of 2^40 bytes keeps header + total from wrapping.
    if (header < kFatbinHeaderBytes || total > (uint64_t(1) << 40))
    {
        return images;
    }
    size_t pos = header;
    size_t const end = header + total;
    while (pos + kEntryHeaderBytes <= end)
    {
        unsigned char const* e = d + pos;
        uint16_t const kind = load<uint16_t>(e);
        uint32_t const entry_header = load<uint32_t>(e + 4);
        uint64_t const payload = load<uint64_t>(e + 8);
        // Each test relies on the one before, so the subtractions cannot go below zero. The
        // minimum header size also makes pos advance on every pass, which ends the loop.
        if (entry_header < kEntryHeaderBytes || entry_header > end - pos || payload > end - pos - entry_header)
        {
            break;
        }
        uint32_t const arch = load<uint32_t>(e + 28);
        uint64_t const flags = load<uint64_t>(e + 40);
        bool const compressed = (flags & kEntryCompressedFlags) != 0 || load<uint64_t>(e + 56) != 0;
        if (kind == kEntryPtx || kind == kEntryElf)
        {
            Image image;
            image.sm = static_cast<int>(arch);
            image.ptx = kind == kEntryPtx;
            // PTX and compressed ELF entries are still listed, but without kernel details.
            if (kind == kEntryElf && !compressed)
            {
                read_elf(e + entry_header, payload, image.kernels);
                image.readable = true;
            }
            images.push_back(std::move(image));
        }
        pos += entry_header + payload;
    }
    return images;
}

// PTX runs on its own sm number or any higher one. Other images also need the same major number:
// one for 80 runs on 86, but not on 75 or 90.
bool runs_on(const Image& image, int sm)
{
    if (image.ptx)
    {
        return sm >= image.sm;
    }
    return sm / 10 == image.sm / 10 && sm >= image.sm;
}

} // namespace simcuda::image
