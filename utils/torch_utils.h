#pragma once

// Framework utilities of the operator layer: the argument check with a fixed
// line, and the mapping of the framework's element types to QuantType.

#include "cutlass_kernels/cutlass_preprocessors.h"

#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cstdint>

// The framework's argument check (the error that TORCH_CHECK raises, with the
// message, the function, the source file and the line), reporting the line the
// library documents for the check rather than the one it happens to sit on.
#define MC_TORCH_CHECK_AT(cond, line, msg)                                                                             \
    do                                                                                                                 \
    {                                                                                                                  \
        if (C10_UNLIKELY(!(cond)))                                                                                     \
        {                                                                                                              \
            ::c10::detail::torchCheckFail(__func__, __FILE__, static_cast<uint32_t>(line), (msg));                     \
        }                                                                                                              \
    } while (0)

namespace marrowcore {

// torch::kChar (int8) gives QuantType::Int8, torch::kQUInt4x2 (quint4x2)
// QuantType::PackedInt4; any other type fails the argument check.
QuantType get_mc_quant_type(c10::ScalarType quant_type);

} // namespace marrowcore
