// The per-thread logger: configuration from the environment, the first-rank
// rule, stream choice by threshold and the line format. Every case builds its
// logger on a fresh thread, since a thread's logger is configured once.
#include "utils/logger.h"

#include "simcuda.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace {

using marrowcore::Logger;

struct Env
{
    char const* level;      // MC_LOG_LEVEL, nullptr = unset
    char const* first_rank; // MC_LOG_FIRST_RANK_ONLY, nullptr = unset
};

// Null and the empty string differ here: null removes the variable, while "" sets it to an empty
// value, which the logger reports as an invalid level.
void set_or_unset(char const* name, char const* value)
{
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

struct Outcome
{
    int threshold;
    std::string out;
    std::string err;
};

// Builds a logger on a new thread whose current device is `device`, runs
// `body` with it there, and returns the threshold and what reached the streams.
Outcome on_new_thread(Env env, int device, std::function<void(Logger&)> body = {})
{
    // The environment is in place before the thread starts, because the thread's first getLogger
    // call configures its logger and a later change would come too late.
    set_or_unset("MC_LOG_LEVEL", env.level);
    set_or_unset("MC_LOG_FIRST_RANK_ONLY", env.first_rank);
    Outcome result{};
    // Capture begins before the thread exists, since configuring the logger can already write a
    // line, such as "Set logger level by DEBUG".
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    std::thread t(
        [&]
        {
            // Must come before getLogger: the first-rank rule depends on the thread's current
            // device at the time the logger is configured.
            cudaSetDevice(device);
            Logger& logger = Logger::getLogger();
            result.threshold = logger.threshold;
            // The default body is an empty std::function, and calling one throws
            // std::bad_function_call.
            if (body)
                body(logger);
            std::fflush(stdout);
            std::fflush(stderr);
        });
    // The thread fills result and uses this function's locals by reference, so it must end before
    // they are read or go out of scope.
    t.join();
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    unsetenv("MC_LOG_LEVEL");
    unsetenv("MC_LOG_FIRST_RANK_ONLY");
    return result;
}

class LoggerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        simcuda::reset();
        simcuda::set_device_count(2);
    }
};

std::string invalid_warning(std::string const& value)
{
    return "[MC][WARNING] Invalid logger level MC_LOG_LEVEL=" + value
        + ". Ignore the environment variable and use a default logging level.\n";
}

TEST_F(LoggerTest, ConfigurationFromTheEnvironment)
{
    struct Case
    {
        Env env;
        int device;
        int threshold;
        std::string out;
        std::string err;
    };
    // The "Set logger level" line is itself an INFO message, so thresholds WARNING and ERROR
    // suppress it. With exactly "ON", device 1 and a level variable present, the threshold is
    // ERROR whatever the level says: "verbose" draws no warning there, though it does on device 0.
    // With the level unset, device 1 stays at INFO.
    Case const cases[] = {
        {{nullptr, nullptr}, 0, Logger::INFO, "", ""},
        {{"TRACE", nullptr}, 0, Logger::TRACE, "[MC][INFO] Set logger level by TRACE\n", ""},
        {{"DEBUG", nullptr}, 0, Logger::DEBUG, "[MC][INFO] Set logger level by DEBUG\n", ""},
        {{"INFO", nullptr}, 0, Logger::INFO, "[MC][INFO] Set logger level by INFO\n", ""},
        {{"WARNING", nullptr}, 0, Logger::WARNING, "", ""},
        {{"ERROR", nullptr}, 0, Logger::ERROR, "", ""},
        {{"debug", nullptr}, 0, Logger::INFO, "", invalid_warning("debug")},
        {{"", nullptr}, 0, Logger::INFO, "", invalid_warning("")},
        {{"DEBUG ", nullptr}, 0, Logger::INFO, "", invalid_warning("DEBUG ")},
        // first-rank rule
        {{"DEBUG", "ON"}, 1, Logger::ERROR, "", ""},
        {{"DEBUG", "ON"}, 0, Logger::DEBUG, "[MC][INFO] Set logger level by DEBUG\n", ""},
        {{nullptr, "ON"}, 1, Logger::INFO, "", ""},
        {{"DEBUG", "on"}, 1, Logger::DEBUG, "[MC][INFO] Set logger level by DEBUG\n", ""},
        {{"DEBUG", "ON "}, 1, Logger::DEBUG, "[MC][INFO] Set logger level by DEBUG\n", ""},
        {{"verbose", "ON"}, 0, Logger::INFO, "", invalid_warning("verbose")},
        {{"verbose", "ON"}, 1, Logger::ERROR, "", ""},
    };
    for (auto const& c : cases)
    {
        SCOPED_TRACE(std::string("MC_LOG_LEVEL=") + (c.env.level ? c.env.level : "<unset>") + " MC_LOG_FIRST_RANK_ONLY="
            + (c.env.first_rank ? c.env.first_rank : "<unset>") + " device=" + std::to_string(c.device));
        Outcome const got = on_new_thread(c.env, c.device);
        EXPECT_EQ(got.threshold, c.threshold);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

TEST_F(LoggerTest, StreamFollowsTheThresholdNotTheLevel)
{
    auto const emit = [](Logger& logger)
    {
        MC_LOG_DEBUG("debug line");
        MC_LOG_INFO("info %s", "line");
        MC_LOG_WARNING("warning line");
    };
    // The default threshold INFO drops the debug line and sends even the warning to stdout;
    // further down, threshold WARNING sends the same warning to stderr.
    Outcome const by_default = on_new_thread({nullptr, nullptr}, 0, emit);
    EXPECT_EQ(by_default.out, "[MC][INFO] info line\n[MC][WARNING] warning line\n");
    EXPECT_EQ(by_default.err, "");

    Outcome const debug = on_new_thread({"DEBUG", nullptr}, 0, emit);
    EXPECT_EQ(debug.out,
        "[MC][INFO] Set logger level by DEBUG\n[MC][DEBUG] debug line\n[MC][INFO] info line\n"
        "[MC][WARNING] warning line\n");

    Outcome const warning = on_new_thread({"WARNING", nullptr}, 0, emit);
    EXPECT_EQ(warning.out, "");
    EXPECT_EQ(warning.err, "[MC][WARNING] warning line\n");

    // Threshold ERROR drops all three messages, so both streams stay empty.
    Outcome const error = on_new_thread({"ERROR", nullptr}, 0, emit);
    EXPECT_EQ(error.out, "");
    EXPECT_EQ(error.err, "");
}

TEST_F(LoggerTest, MessageIsTheFormatAndOutsideTextGoesThroughPercentS)
{
    Outcome const got = on_new_thread({nullptr, nullptr}, 0,
        [](Logger& logger)
        {
            logger.log(Logger::INFO, "100%% done");
            // The text with percent signs is an argument and not the format, so its %d, %s and %n
            // come out as plain characters; used as a format, it would read arguments that were
            // not passed.
            MC_LOG_INFO("%s", "%d %s %n");
        });
    EXPECT_EQ(got.out, "[MC][INFO] 100% done\n[MC][INFO] %d %s %n\n");
}

TEST_F(LoggerTest, UnknownLevelValueThrowsWithoutWriting)
{
    // EXPECT_THROW catches inside the thread, since an exception that leaves a thread's function
    // ends the program through std::terminate.
    Outcome const got = on_new_thread({"TRACE", nullptr}, 0,
        [](Logger& logger) { EXPECT_THROW(logger.log(static_cast<Logger::Level>(25), "x"), std::out_of_range); });
    EXPECT_EQ(got.out, "[MC][INFO] Set logger level by TRACE\n");
}

TEST_F(LoggerTest, TwoThreadsOnDifferentDevicesGetTheirOwnThreshold)
{
    setenv("MC_LOG_LEVEL", "DEBUG", 1);
    setenv("MC_LOG_FIRST_RANK_ONLY", "ON", 1);
    // Each thread writes only its own element, so the two need no lock, and both are joined before
    // the values are read.
    int thresholds[2] = {-1, -1};
    testing::internal::CaptureStdout();
    std::thread t0(
        [&]
        {
            cudaSetDevice(0);
            thresholds[0] = Logger::getLogger().threshold;
        });
    std::thread t1(
        [&]
        {
            cudaSetDevice(1);
            thresholds[1] = Logger::getLogger().threshold;
        });
    t0.join();
    t1.join();
    std::fflush(stdout);
    std::string const out = testing::internal::GetCapturedStdout();
    unsetenv("MC_LOG_LEVEL");
    unsetenv("MC_LOG_FIRST_RANK_ONLY");
    EXPECT_EQ(thresholds[0], Logger::DEBUG);
    EXPECT_EQ(thresholds[1], Logger::ERROR);
    // The thread on device 1 has threshold ERROR and prints nothing, so the expected text holds
    // whichever thread runs first.
    EXPECT_EQ(out, "[MC][INFO] Set logger level by DEBUG\n");
}

TEST_F(LoggerTest, FailedDeviceQueryCountsAsDeviceZero)
{
    // Replaces the two devices from SetUp with none, so that the device query fails; a threshold
    // of DEBUG rather than ERROR shows that the first-rank rule took device 0.
    simcuda::set_device_count(0);
    Outcome const got = on_new_thread({"DEBUG", "ON"}, 0);
    EXPECT_EQ(got.threshold, Logger::DEBUG);
}

} // namespace
