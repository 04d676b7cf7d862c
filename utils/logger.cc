/*
 * Sets up a logger's threshold once, at construction, from two environment variables and the
 * thread's current CUDA device. Later changes to the environment don't affect an existing logger.
 */
#include "utils/logger.h"

#include <cuda_runtime_api.h>

#include <cstdlib>
#include <cstring>

namespace marrowcore {

Logger::Logger()
    : line_prefix("[MC]")
    , level_labels{{TRACE, "TRACE"}, {DEBUG, "DEBUG"}, {INFO, "INFO"}, {WARNING, "WARNING"}, {ERROR, "ERROR"}}
    , default_level(INFO)
    , threshold(INFO)
{
    char const* first_rank_env = std::getenv("MC_LOG_FIRST_RANK_ONLY");
    bool const first_rank_only = first_rank_env != nullptr && std::strcmp(first_rank_env, "ON") == 0;

    // The status is deliberately not tested: a thread without a usable device
    // counts as device 0.
    int device = 0;
    (void) cudaGetDevice(&device);

    char const* level_env = std::getenv("MC_LOG_LEVEL");
    // Without MC_LOG_LEVEL the INFO threshold stays, whatever the device.
    if (level_env == nullptr)
    {
        return;
    }
    std::map<std::string, Level> const name_to_level{
        {"TRACE", TRACE}, {"DEBUG", DEBUG}, {"INFO", INFO}, {"WARNING", WARNING}, {"ERROR", ERROR}};
    auto found = name_to_level.find(level_env);
    // Runs after the lookup so that ERROR replaces the requested level, even an invalid name,
    // which then gives no warning on these devices.
    if (first_rank_only && device != 0)
    {
        found = name_to_level.find("ERROR");
    }
    if (found == name_to_level.end())
    {
        std::fprintf(stderr,
            "[MC][WARNING] Invalid logger level MC_LOG_LEVEL=%s. Ignore the environment variable and use a default "
            "logging level.\n",
            level_env);
        return;
    }
    // Set before logging, so the new threshold filters this message: DEBUG (10) prints it, WARNING
    // (30) drops it.
    threshold = found->second;
    log(INFO, "Set logger level by %s", level_labels.at(threshold).c_str());
}

} // namespace marrowcore
