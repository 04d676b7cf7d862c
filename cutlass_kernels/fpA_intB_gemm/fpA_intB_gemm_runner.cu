// The mixed-type GEMM runners of both weight types and the exported GEMM entry
// points. Host code only: the dispatch instances and launchers are compiled in
// their own units.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_template.h"

namespace marrowcore {

void gemm_fp16_int(const cutlass::half_t* A, const unsigned char* B, const cutlass::half_t* scales,
    cutlass::half_t* C, int m, int n, int k, char* workspace, size_t workspace_size, cudaStream_t stream)
{
    CutlassFpAIntBGemmRunner<cutlass::half_t, unsigned char> runner;
    runner.gemm(A, B, scales, C, m, n, k, workspace, workspace_size, stream);
}

} // namespace marrowcore

MC_GEMM_RUNNER_INSTANCES(unsigned char)
MC_GEMM_RUNNER_INSTANCES(cutlass::uint4b_t)
