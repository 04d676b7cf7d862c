#pragma once

// Per-thread logger configured from MC_LOG_LEVEL and MC_LOG_FIRST_RANK_ONLY.

#include "utils/cuda_utils.h"

#include <cstdio>
#include <map>
#include <string>

namespace marrowcore {

class Logger
{
public:
    enum Level : int
    {
        TRACE = 0,
        DEBUG = 10,
        INFO = 20,
        WARNING = 30,
        ERROR = 40
    };

    // The calling thread's logger, built from the environment on its first call.
    static Logger& getLogger()
    {
        thread_local Logger instance;
        return instance;
    }

    Logger();
    ~Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Prints "[MC][<LEVEL>] " + format + "\n", formatted with args, when level is
    // at or above the threshold; to stdout while the threshold is below WARNING,
    // to stderr otherwise. The whole line is the printf format: pass outside
    // text as an argument of "%s".
    template <typename... Args>
    void log(Level level, std::string format, const Args&... args)
    {
        if (threshold > level)
        {
            return;
        }
        std::string const& name = level_labels.at(level);
        std::string const line = line_prefix + "[" + name + "] " + format + "\n";
        std::FILE* out = threshold < WARNING ? stdout : stderr;
        std::string const text = format_message(line, args...);
        std::fprintf(out, "%s", text.c_str());
    }

    std::string line_prefix;
    std::map<Level, std::string> level_labels;
    Level default_level;
    Level threshold;
};

} // namespace marrowcore

// Call-site form: the message is built only when its level is printed.
#define MC_LOG(level, ...)                                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        ::marrowcore::Logger& mc_logger_ = ::marrowcore::Logger::getLogger();                                          \
        if (mc_logger_.threshold <= ::marrowcore::Logger::level)                                                       \
        {                                                                                                              \
            mc_logger_.log(::marrowcore::Logger::level, __VA_ARGS__);                                                  \
        }                                                                                                              \
    } while (0)
#define MC_LOG_DEBUG(...) MC_LOG(DEBUG, __VA_ARGS__)
#define MC_LOG_INFO(...) MC_LOG(INFO, __VA_ARGS__)
#define MC_LOG_WARNING(...) MC_LOG(WARNING, __VA_ARGS__)
