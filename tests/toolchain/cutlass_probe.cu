// Proves the CUTLASS headers compile for every target architecture.
#include <cutlass/gemm/device/gemm_universal_base.h>
#include <cutlass/numeric_conversion.h>

__global__ void cutlass_toolchain_probe(cutlass::half_t* out, int const* in)
{
    cutlass::NumericConverter<cutlass::half_t, int> convert;
    out[threadIdx.x] = convert(in[threadIdx.x]);
}
