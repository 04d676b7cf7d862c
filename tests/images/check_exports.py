#!/usr/bin/env python3
"""Checks that the built extension exports every function family callers use
(nm -D --defined-only, demangled), so that none is hidden by accident, and the
module's init function under its plain name.

    check_exports.py <file.so>
"""

import subprocess
import sys

STRING = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >"
HALF = "cutlass::half_t"

EXPORTED = [
    # operator bodies
    "w8_a16_gemm_forward_cuda(at::Tensor const&, at::Tensor const&, at::Tensor const&)",
    "w8_a16_gemm_forward_cuda_(at::Tensor const&, at::Tensor const&, at::Tensor const&, at::Tensor&, long, long, "
    "long)",
    "preprocess_weights_cuda(at::Tensor const&, bool)",
    "symmetric_quantize_last_axis_of_tensor(at::Tensor const&, c10::ScalarType, bool)",
    "getWorkspaceSize(int, int, int)",
    "marrowcore::get_mc_quant_type(c10::ScalarType)",
    # GEMM entry without bias
    f"marrowcore::gemm_fp16_int({HALF} const*, unsigned char const*, {HALF} const*, {HALF}*, int, int, int, char*, "
    "unsigned long, CUstream_st*)",
    # batched GEMV
    "larkspire::kernels::weight_only_batched_gemv_launcher(larkspire::kernels::WeightOnlyParams const&, "
    "CUstream_st*)",
    # weight preprocessing
    "marrowcore::preprocess_weights(signed char*, signed char const*, unsigned long, unsigned long, bool, int)",
    "marrowcore::preprocess_weights_for_mixed_gemm(signed char*, signed char const*, "
    "std::vector<unsigned long, std::allocator<unsigned long> > const&, marrowcore::QuantType, int)",
    # configuration heuristic
    "marrowcore::get_candidate_configs(int, bool, bool)",
    "marrowcore::estimate_best_config_from_occupancies(std::vector<marrowcore::CutlassGemmConfig, "
    "std::allocator<marrowcore::CutlassGemmConfig> > const&, std::vector<int, std::allocator<int> > const&, long, "
    "long, long, long, int, unsigned long, int, int)",
]

# The quantizer for every (scale type, weight type), with and without the
# unprocessed copy.
for _scale, _weight in (("__half", "__half"), ("__half", "float"), ("float", "float")):
    _shape = "std::vector<unsigned long, std::allocator<unsigned long> > const&, marrowcore::QuantType"
    EXPORTED += [
        f"void marrowcore::symmetric_quantize<{_scale}, {_weight}>(signed char*, {_scale}*, {_weight} const*, "
        f"{_shape})",
        f"void marrowcore::symmetric_quantize<{_scale}, {_weight}>(signed char*, signed char*, {_scale}*, "
        f"{_weight} const*, {_shape})",
    ]

# Per weight type: the GEMM entry points with bias and activation and with the
# residual block, and the runner (its no-bias dispatch too: the residual family
# measures its candidates with it). The demangler writes "> >" where template
# lists close.
for _weight, _closing in (("unsigned char", "unsigned char>"),
                          ("cutlass::integer_subbyte<4, false>", "cutlass::integer_subbyte<4, false> >")):
    _runner = f"marrowcore::CutlassFpAIntBGemmRunner<{HALF}, " + _closing
    _operands = f"{HALF} const*, {_weight} const*, {HALF} const*, {HALF} const*"
    EXPORTED += [
        f"void marrowcore::gemm_fp16_int_bias_act<{_closing}({_operands}, {HALF}*, std::optional<{STRING} >, int, "
        "int, int, int, char*, unsigned long, CUstream_st*)",
        f"void marrowcore::gemm_fp16_int_bias_act_residual<{_closing}({_operands}, {HALF} const*, {HALF}*, "
        f"{STRING} const&, {STRING} const&, {STRING} const&, int, int, int, char*, unsigned long, CUstream_st*)",
        f"{_runner}::CutlassFpAIntBGemmRunner()",
        f"{_runner}::~CutlassFpAIntBGemmRunner()",
        f"{_runner}::gemm({HALF} const*, {_weight} const*, {HALF} const*, {HALF}*, int, int, int, char*, "
        "unsigned long, CUstream_st*)",
        f"{_runner}::gemm_bias_act({_operands}, {HALF}*, int, int, int, int, marrowcore::ActivationType, char*, "
        "unsigned long, CUstream_st*)",
        f"{_runner}::gemm_bias_act_residual({_operands}, {HALF} const*, {HALF}*, int, int, int, {STRING} const&, "
        f"{STRING} const&, {STRING} const&, char*, unsigned long, CUstream_st*)",
        f"void {_runner}::dispatch_to_arch<marrowcore::EpilogueOpNoBias>({_operands}, {HALF}*, int, int, int, int, "
        "marrowcore::CutlassGemmConfig, char*, unsigned long, CUstream_st*, int*)",
    ]

UNMANGLED = ["PyInit__quantization_morvo_p4nzr8wq2dkvh"]


def defined_functions(path, demangle):
    """Names of the defined code symbols (T, W) of the dynamic symbol table."""
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangle else []) + [path]
    lines = subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines()
    return {line.split(" ", 2)[2] for line in lines if line.count(" ") >= 2 and line.split(" ", 2)[1] in "TW"}


def main(path):
    missing = [s for s in EXPORTED if s not in defined_functions(path, demangle=True)]
    missing += [s for s in UNMANGLED if s not in defined_functions(path, demangle=False)]
    for symbol in missing:
        print(f"FAIL: not exported: {symbol}")
    print(f"exports: {'FAILED' if missing else 'OK'} ({len(EXPORTED) + len(UNMANGLED) - len(missing)} of "
          f"{len(EXPORTED) + len(UNMANGLED)} present)")
    return 1 if missing else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
