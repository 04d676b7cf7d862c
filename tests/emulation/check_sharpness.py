"""Each deliberately wrong emulation must make the GPU tests listed for it fail.

Runs the emulated GPU test executables with MARROW_EMULATION_FAULT set to one
fault at a time (see faults.h) and a filter of the tests that should catch it;
a fault that leaves one of them passing is a gap in that test. Rows whose
architecture the build has no images for are left out; every fault keeps at
least one.

    check_sharpness.py --archs 75,80,... --exe NAME=PATH ...
"""

import argparse
import os
import re
import subprocess
import sys

# fault, executable, simulated device, gtest filter
ROWS = [
    ("bias_dropped", "gemm_kernel", 80, "MixedGemmGpu.BiasRowOrMatrixAndActivations"),
    ("bias_dropped", "gemm_runner", 80, "GemmEntryGpu.EntryPointsMatchTheReference"),
    ("bias_dropped", "residual_gemm", 75, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("k_slice_lost", "gemm_kernel", 80, "MixedGemmGpu.SplitKRoundsEachPartialResultThroughHalf"),
    ("k_slice_lost", "gemm_kernel", 75, "TuringGemmGpu.SplitKRoundsEachPartialResultThroughHalf"),
    ("k_slice_lost", "gemm_runner", 80, "GemmEntryGpu.SplitKWithAWorkspace"),
    ("k_slice_lost", "volta_bodies", 75, "VoltaBodiesGpu.SplitKSlicesOfSixteenOrThirtyTwo"),
    ("output_shifted", "gemm_kernel", 80, "MixedGemmGpu.BiasRowOrMatrixAndActivations"),
    ("output_shifted", "residual_gemm", 80, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("band_written", "residual_gemm", 80, "ResidualGemmGpu.NullBiasEqualsZeroBias"),
    ("band_written", "gemm_kernel", 75, "TuringGemmGpu.BiasTagWithoutBiasAddsNothing"),
    ("activation_swapped", "gemm_kernel", 80, "MixedGemmGpu.BiasRowOrMatrixAndActivations"),
    ("activation_swapped", "gemm_runner", 75, "GemmEntryGpu.EntryPointsMatchTheReference"),
    ("activation_swapped", "residual_gemm", 80, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("binary_swapped", "residual_gemm", 80, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("binary_swapped", "residual_gemm", 75, "ResidualGemmGpu.NullBiasEqualsZeroBias"),
    ("scale_ignored", "gemm_kernel", 80, "MixedGemmGpu.BiasRowOrMatrixAndActivations"),
    ("scale_ignored", "gemm_kernel", 75, "TuringGemmGpu.BiasTagWithoutBiasAddsNothing"),
    ("scale_ignored", "residual_gemm", 80, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("scale_ignored", "volta_bodies", 75, "VoltaBodiesGpu.BiasTagWithoutBiasAddsNothing"),
    ("gemv_last_row_unwritten", "batched_gemv", 80,
     "AllKernels/GemvGpu.KernelsMatchTheHostModelAndTheReference/m_4_int8_per_channel"),
    ("gemv_last_row_unwritten", "batched_gemv", 80,
     "AllKernels/GemvGpu.KernelsMatchTheHostModelAndTheReference/m_2_int4_group_64_zeros_bias_input_scales"),
    ("split_k_unrounded", "gemm_kernel", 80, "MixedGemmGpu.SplitKRoundsEachPartialResultThroughHalf"),
    ("split_k_unrounded", "gemm_kernel", 75, "TuringGemmGpu.SplitKRoundsEachPartialResultThroughHalf"),
    ("scale_ignored", "operators", 80, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
    ("scale_ignored", "operators", 75, "GemmOperatorProduct.InPlaceWithExplicitSizesTakesTheGemmForAnyRows"),
    ("output_shifted", "operators", 80, "GemmOperatorProduct.InPlaceWithExplicitSizesTakesTheGemmForAnyRows"),
    ("band_written", "operators", 75, "GemmOperatorProduct.InPlaceWithExplicitSizesTakesTheGemmForAnyRows"),
    ("gemv_last_row_unwritten", "operators", 80, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
    ("gemv_last_row_unwritten", "operators", 75, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--archs", required=True, help="the build's architectures, e.g. 75,80,86")
    parser.add_argument("--exe", action="append", default=[], help="NAME=PATH of an emulated executable")
    args = parser.parse_args()
    archs = {int(a) for a in args.archs.split(",") if a}
    exes = dict(e.split("=", 1) for e in args.exe)

    caught = {}
    gaps = []
    for fault, exe, sm, test in ROWS:
        if sm not in archs:
            continue
        env = dict(os.environ, MARROW_EMULATION_FAULT=fault, SIMCUDA_DEVICE=str(sm))
        run = subprocess.run([exes[exe], "--gtest_filter=" + test], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        ran = re.search(r"\[==========\] (\d+) tests? from .* ran", run.stdout)
        listed = ran is not None and int(ran.group(1)) > 0
        failed = run.returncode != 0 and listed
        print(f"{fault:24} sm{sm} {test}: {'fails' if failed else 'PASSES' if listed else 'NOT RUN'}")
        caught.setdefault(fault, 0)
        if failed:
            caught[fault] += 1
        else:
            gaps.append((fault, sm, test, run.stdout[-2000:]))
    for fault, sm, test, output in gaps:
        print(f"\n{fault} on sm{sm}: {test} does not fail:\n{output}")
    missing = sorted({f for f, *_ in ROWS} - set(caught))
    if missing:
        print("faults without a row for this build's architectures:", ", ".join(missing))
    return 1 if gaps or missing else 0


if __name__ == "__main__":
    sys.exit(main())
