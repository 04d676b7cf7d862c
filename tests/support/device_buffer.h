#pragma once

// Buffers of the GPU tests on the device: DeviceBuffer for operands, and
// GuardedOutput for a kernel's output between two guard bands of a canary, so
// that a write next to the output shows as the test's own failure.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace marrow_test {

// `count` elements of T on the device, freed with the buffer.
template <typename T>
struct DeviceBuffer
{
    T* ptr = nullptr;
    size_t count = 0;

    explicit DeviceBuffer(size_t n)
        : count(n)
    {
        void* allocation = nullptr;
        if (cudaMalloc(&allocation, std::max<size_t>(n, 1) * sizeof(T)) == cudaSuccess)
        {
            ptr = static_cast<T*>(allocation);
        }
    }

    // A device copy of `host`.
    explicit DeviceBuffer(std::vector<T> const& host)
        : DeviceBuffer(host.size())
    {
        upload(host);
    }

    ~DeviceBuffer()
    {
        cudaFree(ptr);
    }

    DeviceBuffer(DeviceBuffer const&) = delete;
    DeviceBuffer& operator=(DeviceBuffer const&) = delete;

    void upload(std::vector<T> const& host)
    {
        ASSERT_EQ(cudaMemcpy(ptr, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }

    std::vector<T> download() const
    {
        std::vector<T> host(count);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
};

// An output of `count` elements of T between two guard bands of kBandBytes in
// one allocation (the output keeps the allocation's alignment), for tests that
// must see a write next to the output. The bands hold a canary no kernel
// writes: byte j of a band is 0xA7 + 0x3D j (mod 256). Neighbouring bytes
// differ by 0x3D, so no element is zero, all ones (the fill of fresh memory), a
// canonical NaN or an infinity, no half is +-1, no float or int32 a small
// integer, and neighbouring elements differ.
template <typename T>
class GuardedOutput
{
    DeviceBuffer<T> storage_; // the band before, the output, the band after

public:
    static constexpr size_t kBandBytes = 4096;
    static_assert(kBandBytes % sizeof(T) == 0, "whole elements in a band");
    static constexpr size_t kBand = kBandBytes / sizeof(T); // elements per band

    T* const ptr;       // the output's first element
    size_t const count; // elements of the output

    // The output filled with bytes 0xFF (a NaN in half and float) and the bands
    // with the canary.
    explicit GuardedOutput(size_t n)
        : storage_(n + 2 * kBand)
        , ptr(storage_.ptr + kBand)
        , count(n)
    {
        EXPECT_EQ(cudaMemset(ptr, 0xFF, count * sizeof(T)), cudaSuccess);
        write_bands();
    }

    // Every output element `value`, and the canary in the bands again.
    void fill(T const& value)
    {
        std::vector<T> const host(count, value);
        EXPECT_EQ(cudaMemcpy(ptr, host.data(), count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        write_bands();
    }

    std::vector<T> download() const
    {
        std::vector<T> host(count);
        EXPECT_EQ(cudaMemcpy(host.data(), ptr, count * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }

    // Success while both bands hold the canary; else the band, its first
    // changed element (counted from the output) and the element's bits.
    ::testing::AssertionResult bands_intact() const
    {
        std::vector<uint8_t> before(kBandBytes), after(kBandBytes);
        if (cudaMemcpy(before.data(), storage_.ptr, kBandBytes, cudaMemcpyDeviceToHost) != cudaSuccess
            || cudaMemcpy(after.data(), ptr + count, kBandBytes, cudaMemcpyDeviceToHost) != cudaSuccess)
        {
            return ::testing::AssertionFailure() << "the guard bands could not be read back";
        }
        // The band before the output from its last element, nearest the output.
        for (size_t e = kBand; e-- > 0;)
        {
            if (!holds_canary(before, e))
            {
                return ::testing::AssertionFailure()
                    << "the guard band before the output was written: the element " << kBand - e
                    << " before the output's start holds " << bits(before, e) << ", not the canary "
                    << canary_bits(e);
            }
        }
        for (size_t e = 0; e < kBand; ++e)
        {
            if (!holds_canary(after, e))
            {
                return ::testing::AssertionFailure()
                    << "the guard band after the output was written: the element " << e + 1
                    << " past the output's end holds " << bits(after, e) << ", not the canary "
                    << canary_bits(e);
            }
        }
        return ::testing::AssertionSuccess();
    }

private:
    static uint8_t canary(size_t byte)
    {
        return static_cast<uint8_t>(0xA7u + 0x3Du * byte);
    }

    void write_bands()
    {
        std::vector<uint8_t> band(kBandBytes);
        for (size_t j = 0; j < band.size(); ++j)
        {
            band[j] = canary(j);
        }
        EXPECT_EQ(cudaMemcpy(storage_.ptr, band.data(), kBandBytes, cudaMemcpyHostToDevice), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(ptr + count, band.data(), kBandBytes, cudaMemcpyHostToDevice), cudaSuccess);
    }

    static bool holds_canary(std::vector<uint8_t> const& band, size_t element)
    {
        for (size_t j = element * sizeof(T); j < (element + 1) * sizeof(T); ++j)
        {
            if (band[j] != canary(j))
            {
                return false;
            }
        }
        return true;
    }

    // An element's bits as one little-endian hexadecimal number.
    static std::string hex(uint8_t const* bytes)
    {
        std::string text = "0x";
        for (size_t j = sizeof(T); j-- > 0;)
        {
            char digits[3];
            std::snprintf(digits, sizeof(digits), "%02x", bytes[j]);
            text += digits;
        }
        return text;
    }

    static std::string bits(std::vector<uint8_t> const& band, size_t element)
    {
        return hex(band.data() + element * sizeof(T));
    }

    static std::string canary_bits(size_t element)
    {
        uint8_t bytes[sizeof(T)];
        for (size_t j = 0; j < sizeof(T); ++j)
        {
            bytes[j] = canary(element * sizeof(T) + j);
        }
        return hex(bytes);
    }
};

} // namespace marrow_test
