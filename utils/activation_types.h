#pragma once

#include <string>

namespace marrowcore {

// Activation fused into the bias-and-activation GEMM. 3 to 5 are gated kinds that
// no name maps to; the GEMM refuses them.
enum class ActivationType : int
{
    Gelu = 0,
    Relu = 1,
    Silu = 2,
    GatedKind3 = 3,
    GatedKind4 = 4,
    GatedKind5 = 5,
    Identity = 6,
    Invalid = 7
};

// Exact, case-sensitive match of "gelu", "relu", "silu" or "identity"; anything else is Invalid.
ActivationType get_activation(const std::string& activation_name);

} // namespace marrowcore
