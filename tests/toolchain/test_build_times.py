"""The build-time report's reading of a .ninja_log: the steps of the last build
that compiled a unit, after Ninja has rewritten the log in its own order, and
the family of each kind of unit."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools"))
import build_times  # noqa: E402

FIRST, SECOND, THIRD = 1_700_000_000_000, 1_700_000_900_000, 1_700_001_000_000  # build starts, ms


def step(build_start, start, end, target, command="c0"):
    return f"{start}\t{end}\t{(build_start + end) * 1_000_000}\t{target}\t{command}\n"


def test_last_build_that_compiled(tmp_path):
    log = tmp_path / ".ninja_log"
    # a clean build, a rebuild of one unit and a build with nothing to do, as
    # Ninja leaves them after rewriting the log
    log.write_text("# ninja log v5\n"
                   + step(SECOND, 10, 40_010, "CMakeFiles/marrow_core.dir/a/fpA_intB_gemm_sm80_int8_bias.cu.o", "c1")
                   + step(FIRST, 0, 50_000, "CMakeFiles/marrow_core.dir/batched_gemv/kernelLauncher.cu.o", "c2")
                   + step(THIRD, 5, 900, "build.ninja", "c3")
                   + step(SECOND, 40_020, 41_000, "lib.so", "c4")
                   + step(SECOND, 40_020, 41_000, "lib.so.1", "c4")
                   + step(FIRST, 10, 70_000, "tests/t.cu.o", "c5")
                   + "3\t20\t0\tCMakeFiles/cmake.verify_globs\tc6\n")
    assert sorted(build_times.last_build(str(log))) == [
        (10, 40_010, "CMakeFiles/marrow_core.dir/a/fpA_intB_gemm_sm80_int8_bias.cu.o"), (40_020, 41_000, "lib.so")]


@pytest.mark.parametrize("target, family", [
    ("CMakeFiles/marrow_core.dir/batched_gemv/weightOnlyBatchedGemvBs1Int4b.cu.o", "GEMV"),
    ("CMakeFiles/marrow_core.dir/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_sm75_int4_bias.cu.o", "plain sm75"),
    ("CMakeFiles/marrow_core.dir/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_sm70_int8.cu.o", "plain sm70"),
    ("cutlass_kernels/fpA_intB_gemm/CMakeFiles/marrow_residual_gemm_sm80.dir/"
     "fpA_intB_gemm_residual_sm80_int4_gelu_stages2.cu.o", "residual sm80"),
    ("CMakeFiles/marrow_core.dir/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_residual_sm70_int4.cu.o",
     "residual sm70"),
    ("torch-ext/CMakeFiles/_quantization_morvo_p4nzr8wq2dkvh.dir/torch_binding.cc.o", "operators"),
    ("CMakeFiles/marrow_torch_cuda_ops.dir/cutlass_kernels/fpA_intB_gemm_wrapper_cuda.cc.o", "operators"),
    ("tests/gemm_kernel/CMakeFiles/gemm_volta_bodies_sm75.dir/volta_bodies_sm75_int8.cu.o", "tests"),
    ("tests/batched_gemv/CMakeFiles/batched_gemv_ptx.dir/__/__/batched_gemv/weightOnlyBatchedGemvBs1Int8b.ptx",
     "tests"),
    ("CMakeFiles/marrow_core.dir/cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_runner.cu.o", "rest"),
])
def test_family_of_a_unit(target, family):
    assert build_times.family(target) == family
