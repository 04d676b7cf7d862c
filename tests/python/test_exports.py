"""The functions callers may reach without the dispatcher are exported by the
built file, the module's init function under its plain name."""

import shutil
import subprocess

import pytest

EXPORTED = [
    "w8_a16_gemm_forward_cuda(at::Tensor const&, at::Tensor const&, at::Tensor const&)",
    "w8_a16_gemm_forward_cuda_(at::Tensor const&, at::Tensor const&, at::Tensor const&, at::Tensor&, long, long, "
    "long)",
    "preprocess_weights_cuda(at::Tensor const&, bool)",
    "symmetric_quantize_last_axis_of_tensor(at::Tensor const&, c10::ScalarType, bool)",
    "getWorkspaceSize(int, int, int)",
    "marrowcore::get_mc_quant_type(c10::ScalarType)",
    "marrowcore::gemm_fp16_int(cutlass::half_t const*, unsigned char const*, cutlass::half_t const*, cutlass::half_t*, "
    "int, int, int, char*, unsigned long, CUstream_st*)",
]

# The GEMM entry point with bias and activation, and the runner's constructor
# and no-bias dispatch (the residual family measures its candidates with it),
# for both weight types; the demangler writes "> >" where template lists close.
for _weight, _closing in (("unsigned char", "unsigned char>"),
                          ("cutlass::integer_subbyte<4, false>", "cutlass::integer_subbyte<4, false> >")):
    _runner = "marrowcore::CutlassFpAIntBGemmRunner<cutlass::half_t, " + _closing
    EXPORTED += [
        f"void marrowcore::gemm_fp16_int_bias_act<{_closing}(cutlass::half_t const*, {_weight} const*, "
        "cutlass::half_t const*, cutlass::half_t const*, cutlass::half_t*, "
        "std::optional<std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > >, int, int, "
        "int, int, char*, unsigned long, CUstream_st*)",
        f"{_runner}::CutlassFpAIntBGemmRunner()",
        f"void {_runner}::dispatch_to_arch<marrowcore::EpilogueOpNoBias>(cutlass::half_t const*, {_weight} const*, "
        "cutlass::half_t const*, cutlass::half_t const*, cutlass::half_t*, int, int, int, int, "
        "marrowcore::CutlassGemmConfig, char*, unsigned long, CUstream_st*, int*)",
    ]


def defined_symbols(path, demangle):
    if shutil.which("nm") is None:
        pytest.skip("nm (binutils) is not installed")
    args = ["nm", "-D", "--defined-only"] + (["-C"] if demangle else []) + [path]
    lines = subprocess.run(args, check=True, capture_output=True, text=True).stdout.splitlines()
    return {line.split(" ", 2)[2] for line in lines if line.count(" ") >= 2 and line.split(" ", 2)[1] in "TW"}


def test_bodies_and_helpers_are_exported(module):
    symbols = defined_symbols(module.__file__, demangle=True)
    assert [s for s in EXPORTED if s not in symbols] == []


def test_init_function_is_unmangled(module):
    assert "PyInit__quantization_morvo_p4nzr8wq2dkvh" in defined_symbols(module.__file__, demangle=False)
