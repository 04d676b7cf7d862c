/*
 * Maps an element type to its QuantType through a switch; unlisted types break out to a check
 * whose condition is constantly false.
 */
#include "utils/torch_utils.h"

namespace marrowcore {

QuantType get_mc_quant_type(c10::ScalarType quant_type)
{
    switch (quant_type)
    {
    case c10::ScalarType::Char: return QuantType::Int8;
    case c10::ScalarType::QUInt4x2: return QuantType::PackedInt4;
    default: break;
    }
    MC_TORCH_CHECK_AT(false, 64, "Invalid quantization type");
    return QuantType::Int8; // not reached: the check throws
}

} // namespace marrowcore
