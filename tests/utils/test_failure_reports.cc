// Failure report texts, printf formatting, the device query on a machine whose
// CUDA runtime has no usable device, and the activation-name table.
#include "utils/activation_types.h"
#include "utils/cuda_utils.h"

#include "support/failure_text.h"

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <string>

namespace {

using marrowcore::ActivationType;
using marrow_test::failure_text;

TEST(FailureReports, AssertionReportText)
{
    EXPECT_EQ(failure_text([] { marrowcore::throwRuntimeError("b.cc", 12, "x"); }),
        "[MC][ERROR] x Assertion fail: b.cc:12 \n");
    // Empty info still has a space on either side, hence the double space before "Assertion".
    EXPECT_EQ(failure_text([] { marrowcore::throwRuntimeError("b.cc", 12, ""); }),
        "[MC][ERROR]  Assertion fail: b.cc:12 \n");
    EXPECT_EQ(failure_text([] { marrowcore::throwRuntimeError("f", 0, "d"); }), "[MC][ERROR] d Assertion fail: f:0 \n");
    EXPECT_EQ(failure_text([] { marrowcore::throwRuntimeError("f", -3, "d"); }), "[MC][ERROR] d Assertion fail: f:-3 \n");
}

TEST(FailureReports, CudaStatusReportIgnoresStatusValueAndText)
{
    EXPECT_NO_THROW(marrowcore::check(cudaSuccess, "call", "a.h", 7));
    // Three different statuses and a call text that must not appear: check uses the status only as
    // zero or nonzero, so one fixed text fits them all.
    for (cudaError_t status : {cudaErrorInvalidValue, cudaErrorInsufficientDriver, cudaErrorLaunchFailure})
    {
        try
        {
            marrowcore::check(status, "some call text", "a.h", 7);
            FAIL() << "no exception for status " << status;
        }
        catch (std::runtime_error const& e)
        {
            EXPECT_STREQ(e.what(), "[MC][ERROR] CUDA runtime error: <unknown> a.h:7 \n");
        }
    }
}

TEST(FailureReports, AssertMacroReportsGivenLine)
{
    auto const text = failure_text([] { MC_ASSERT_AT(1 + 1 == 3, 164, "detail"); });
    // __FILE__ may carry a prefix that depends on how the build names the source, so the start and
    // the end of the text are compared separately.
    std::string const tail = "tests/utils/test_failure_reports.cc:164 \n";
    EXPECT_EQ(text.rfind("[MC][ERROR] detail Assertion fail: ", 0), 0u) << text;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_NO_THROW(MC_ASSERT_AT(true, 1, "never"));
}

TEST(FormatMessage, FormatsLikePrintf)
{
    EXPECT_EQ(format_message(""), "");
    EXPECT_EQ(format_message("%d-%s", 5, "x"), "5-x");
    EXPECT_EQ(format_message("100%%"), "100%");
    // format_message measures first and then allocates: 5000 + 1 characters plus the terminator
    // give a buffer of 5002, and the result leaves the terminator out, so no fixed buffer size
    // cuts the text.
    std::string const long_text(5000, 'a');
    EXPECT_EQ(format_message("%s!", long_text.c_str()), long_text + "!");
}

TEST(CurrentSmVersion, NoUsableDeviceReportsTheDeviceQuery)
{
    int count = -1;
    // A failing count query and a count of zero both let the test go on; only a successful query
    // with a positive count skips it.
    if (cudaGetDeviceCount(&count) == cudaSuccess && count > 0)
    {
        GTEST_SKIP() << "a CUDA device is present; this checks the no-device report";
    }
    try
    {
        (void) current_sm_version();
        FAIL() << "no exception without a device";
    }
    catch (std::runtime_error const& e)
    {
        std::string const text = e.what();
        // 66 is the number current_sm_version passes for cudaGetDevice; 69 or 70 would mean that
        // it got as far as the attribute queries.
        std::string const tail = "utils/cuda_utils.h:66 \n";
        EXPECT_EQ(text.rfind("[MC][ERROR] CUDA runtime error: <unknown> ", 0), 0u) << text;
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    }
}

TEST(ActivationNames, ExactCaseSensitiveMatch)
{
    struct Case
    {
        // A std::string and not a char pointer, so that the row built with length 5 keeps its null
        // character and differs from "gelu", which has length 4.
        std::string name;
        ActivationType expected;
    };
    Case const cases[] = {
        {"gelu", ActivationType::Gelu},
        {"relu", ActivationType::Relu},
        {"silu", ActivationType::Silu},
        {"identity", ActivationType::Identity},
        {"Identity", ActivationType::Invalid},
        {"RELU", ActivationType::Invalid},
        {" gelu", ActivationType::Invalid},
        {"gelu ", ActivationType::Invalid},
        {"gel", ActivationType::Invalid},
        {"", ActivationType::Invalid},
        {std::string("gelu\0", 5), ActivationType::Invalid},
    };
    for (auto const& c : cases)
    {
        EXPECT_EQ(marrowcore::get_activation(c.name), c.expected) << "name '" << c.name << "'";
    }
    // Pins the numeric values: 3 to 5 belong to the gated kinds, so Identity does not directly
    // follow Silu.
    EXPECT_EQ(static_cast<int>(ActivationType::Identity), 6);
    EXPECT_EQ(static_cast<int>(ActivationType::Invalid), 7);
}

} // namespace
