#pragma once

// Support for the tests of matrices beyond 2^31 elements: sparse anonymous
// memory, and the opt-out for small machines. Each such test writes about
// 2.2 GB; they run unless MARROW_SKIP_LARGE_TESTS=1 is set, and CTest never runs
// two of them at once (resource lock large_memory).

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace large_memory {

// Anonymous memory that is only backed where it is written (reads of untouched
// pages see zeros).
class Sparse
{
public:
    explicit Sparse(size_t bytes)
        : size_(bytes)
    {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<int8_t*>(p);
    }
    ~Sparse()
    {
        if (data_ != nullptr)
        {
            munmap(data_, size_);
        }
    }
    Sparse(const Sparse&) = delete;
    Sparse& operator=(const Sparse&) = delete;

    int8_t* get() const
    {
        return data_;
    }

    template <typename T>
    T* as() const
    {
        return reinterpret_cast<T*>(data_);
    }

private:
    int8_t* data_ = nullptr;
    size_t size_ = 0;
};

inline bool skipped()
{
    const char* v = std::getenv("MARROW_SKIP_LARGE_TESTS");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

} // namespace large_memory

// At the top of a test of a matrix beyond 2^31 elements.
#define MARROW_LARGE_TEST()                                                                                            \
    if (::large_memory::skipped())                                                                                     \
    {                                                                                                                  \
        GTEST_SKIP() << "MARROW_SKIP_LARGE_TESTS=1 is set (the test writes about 2.2 GB)";                             \
    }
