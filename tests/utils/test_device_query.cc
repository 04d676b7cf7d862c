// The compute-capability query of the current device on the simulated runtime:
// the value per architecture and device, and the report of each failing query.
#include "utils/cuda_utils.h"

#include "simcuda.h"
#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Both outcomes share this row type: version 0 selects the failure branch, and only then is
// report_line read, while attribute_queries is compared either way.
struct QueryCase
{
    const char* what;
    std::function<void()> setup;
    int version;     // expected result, or 0 when the query fails
    int report_line; // line of the CUDA status report when it fails
    int attribute_queries;
};

TEST(CurrentSmVersion, AnswersForTheCurrentDeviceAndReportsEachFailingQuery)
{
    QueryCase const cases[] = {
        {"8.6", [] { simcuda::set_devices({simcuda::architecture(86)}); }, 86, 0, 2},
        {"9.0", [] { simcuda::set_devices({simcuda::architecture(90)}); }, 90, 0, 2},
        {"7.5", [] { simcuda::set_devices({simcuda::architecture(75)}); }, 75, 0, 2},
        {"second device current",
            []
            {
                // Device 0 is 7.5 and device 1 is 8.9, so an answer of 75 instead of 89 would show
                // that the current device was ignored.
                simcuda::set_devices({simcuda::architecture(75), simcuda::architecture(89)});
                cudaSetDevice(1);
            },
            89, 0, 2},
        {"major query fails", [] { simcuda::fail("cudaDeviceGetAttribute", cudaErrorInvalidValue, 1); }, 0, 69, 1},
        {"minor query fails", [] { simcuda::fail("cudaDeviceGetAttribute", cudaErrorInvalidValue, 2); }, 0, 70, 2},
        {"device query fails", [] { simcuda::fail("cudaGetDevice", cudaErrorInsufficientDriver); }, 0, 66, 0},
        {"no device", [] { simcuda::set_device_count(0); }, 0, 66, 0},
    };
    for (QueryCase const& c : cases)
    {
        // Constructed before setup, so that each row starts from the simulator's reset state: the
        // rows that only inject a failure set no devices themselves, and the query count has to
        // restart for each row.
        simcuda::ScopedReset const reset;
        c.setup();
        if (c.version != 0)
        {
            EXPECT_EQ(current_sm_version(), c.version) << c.what;
        }
        else
        {
            std::string const text = marrow_test::failure_text([] { (void) current_sm_version(); });
            std::string const head = "[MC][ERROR] CUDA runtime error: <unknown> ";
            std::string const tail = "utils/cuda_utils.h:" + std::to_string(c.report_line) + " \n";
            EXPECT_EQ(text.rfind(head, 0), 0u) << c.what << ": " << text;
            // Without this stop, a shorter text would make the unsigned difference below wrap and
            // substr throw.
            ASSERT_GE(text.size(), tail.size()) << c.what << ": " << text;
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << c.what << ": " << text;
        }
        // A failing query is counted too: a failed major query ends the function at 1, a failed
        // minor query at 2, a failed device query at 0.
        EXPECT_EQ(simcuda::call_count("cudaDeviceGetAttribute"), c.attribute_queries) << c.what;
    }
}

} // namespace
