/*
 * Maps activation names to enum values through a chain of whole-string comparisons; a name that
 * matches none falls through to Invalid, without an exception.
 */
#include "utils/activation_types.h"

namespace marrowcore {

ActivationType get_activation(const std::string& activation_name)
{
    if (activation_name == "gelu")
        return ActivationType::Gelu;
    if (activation_name == "relu")
        return ActivationType::Relu;
    if (activation_name == "silu")
        return ActivationType::Silu;
    if (activation_name == "identity")
        return ActivationType::Identity;
    return ActivationType::Invalid;
}

} // namespace marrowcore
