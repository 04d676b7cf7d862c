#pragma once

// The text of the std::runtime_error that a call throws, for tests that pin a
// failure's exact wording.

#include <functional>
#include <stdexcept>
#include <string>

namespace marrow_test {

// e.what() of the runtime error thrown by `call`; "<no exception>" when it returns.
inline std::string failure_text(std::function<void()> const& call)
{
    try
    {
        call();
    }
    catch (std::runtime_error const& e)
    {
        return e.what();
    }
    return "<no exception>";
}

} // namespace marrow_test
