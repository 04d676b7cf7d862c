#pragma once

// The device images this build's library carries (the configured CUDA
// architectures; a developer build may carry a single one), for tests on the
// simulated device, which refuses kernels without an image for its
// architecture as a real GPU does:
// - library_runs_on(sm): whether an image of the library runs on a device of
//   that compute capability;
// - check_images_where_built(sm): for tests of host behaviour, the simulator's
//   image check on where the library has code for the device and off where it
//   has none (the device then runs the kernels of any image, as if code existed);
// - MARROW_REQUIRE_IMAGE_FOR(sm) at the top of a test whose subject needs that
//   code skips it, naming the missing image.

#include "device_image.h"
#include "simcuda.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef MARROW_LIBRARY_IMAGES
#error "MARROW_LIBRARY_IMAGES (set by marrow_test_support) lists the library's device images"
#endif

namespace marrow_test {

// "sm_75,sm_80": machine code for 7.5 and 8.0; "compute_80": PTX for 8.0.
inline char const* library_image_names()
{
    return MARROW_LIBRARY_IMAGES;
}

inline std::vector<simcuda::image::Image> library_images()
{
    std::vector<simcuda::image::Image> images;
    std::string const names = library_image_names();
    for (size_t begin = 0; begin < names.size();)
    {
        size_t end = names.find(',', begin);
        end = end == std::string::npos ? names.size() : end;
        std::string const name = names.substr(begin, end - begin);
        simcuda::image::Image image;
        image.ptx = name.rfind("compute_", 0) == 0;
        image.sm = std::atoi(name.c_str() + (image.ptx ? 8 : 3));
        images.push_back(image);
        begin = end + 1;
    }
    return images;
}

// Whether an image of the library runs on a device of compute capability
// `sm_version` (10 * major + minor).
inline bool library_runs_on(int sm_version)
{
    for (simcuda::image::Image const& image : library_images())
    {
        if (simcuda::image::runs_on(image, sm_version))
        {
            return true;
        }
    }
    return false;
}

// Why the library cannot run on a device of `sm_version`; empty when it can.
inline std::string no_image_reason(int sm_version)
{
    if (library_runs_on(sm_version))
    {
        return std::string();
    }
    return "this build carries no image for compute capability " + std::to_string(sm_version / 10) + "."
        + std::to_string(sm_version % 10) + " (no sm_" + std::to_string(sm_version) + " image; the library's images: "
        + library_image_names() + ")";
}

// The simulator's image check on where the library has code for a device of
// `sm_version`, off where it has none.
inline void check_images_where_built(int sm_version)
{
    simcuda::set_image_check(library_runs_on(sm_version));
}

} // namespace marrow_test

#define MARROW_REQUIRE_IMAGE_FOR(sm_version)                                                                           \
    do                                                                                                                 \
    {                                                                                                                  \
        std::string const marrow_no_image_reason_ = ::marrow_test::no_image_reason(sm_version);                        \
        if (!marrow_no_image_reason_.empty())                                                                          \
        {                                                                                                              \
            GTEST_SKIP() << marrow_no_image_reason_;                                                                   \
        }                                                                                                              \
    } while (0)
