// Proves torch's operator-registration header compiles under nvcc for every
// target architecture.
#include <torch/library.h>

__global__ void torch_toolchain_probe(float* out)
{
    out[threadIdx.x] = 1.0f;
}
