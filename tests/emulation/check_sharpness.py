"""Each deliberately wrong emulation must make the GPU tests listed for it fail.

Runs the emulated GPU test executables with MARROW_EMULATION_FAULT set to one
fault at a time (see faults.h) and a filter of the tests that should catch it.
A row is caught only when every test it selects fails through its own checks:
a failing comparison or guard-band check reported by gtest, and for faults in
FAILURE_TEXT a failure naming what the fault breaks. A test that passes or
skips, an emulation fault of the simulated runtime, a crash or an unexpected
exception leaves the row uncaught, since on a GPU the fault would go unseen
or be seen by accident. Rows whose architecture the build has no images for
are left out; every fault keeps at least one.

    check_sharpness.py --archs 75,80,... --exe NAME=PATH ...
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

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
    ("band_written", "residual_gemm", 75, "ResidualEntryGpu.EveryNameCombinationMatchesTheFormula"),
    ("band_written", "gemm_kernel", 80, "MixedGemmGpu.BiasRowOrMatrixAndActivations"),
    ("band_written", "gemm_kernel", 75, "TuringGemmGpu.BiasTagWithoutBiasAddsNothing"),
    ("band_written", "gemm_runner", 80, "GemmEntryGpu.EntryPointsMatchTheReference"),
    ("band_written", "volta_bodies", 75, "VoltaBodiesGpu.SplitKSlicesOfSixteenOrThirtyTwo"),
    ("band_written", "batched_gemv", 80,
     "AllKernels/GemvGpu.KernelsMatchTheHostModelAndTheReference/m_3_int4_group_128_zeros"),
    ("band_written", "gemm_blocks", 80, "GpuConverter.MatchesTheHostEmulationBitForBit"),
    ("band_written", "gemm_blocks", 80, "GpuWarpMultiply.Ampere16x8x16"),
    ("band_written", "gemm_blocks", 80, "GpuMainLoop.BothWidthsTileHeightsAndDepths"),
    ("band_written", "gemm_blocks", 75, "GpuOutputOperators.AgreeWithTheHostOperators"),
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
    ("band_written", "operators", 75, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
    ("gemv_last_row_unwritten", "operators", 80, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
    ("gemv_last_row_unwritten", "operators", 75, "GemmOperatorProduct.BothRoutesOfBothRanksMatchTheReference"),
]

# What a test's failure must say to be caused by the fault (support/device_buffer.h).
FAILURE_TEXT = {
    "band_written": "the guard band after the output was written",
}

EMULATION_FAULT = "simcuda: emulated kernel "  # the simulated runtime's report of a fault (stderr)
EXCEPTION = "C++ exception"                    # gtest's report of an exception out of a test


def verdict(fault, run, report):
    """'caught', or why the row is not: the first reason that applies."""
    faults = [line for line in run.stderr.splitlines() if line.startswith(EMULATION_FAULT)]
    if faults:
        what = faults[0][len(EMULATION_FAULT):].partition(": ")[2]
        return "emulation fault: " + what
    if run.returncode < 0:
        return f"crashed (signal {-run.returncode})"
    if run.returncode not in (0, 1) or report is None:
        return f"exited abnormally (status {run.returncode})"
    tests = [t for suite in report["testsuites"] for t in suite["testsuite"]]
    if not tests:
        return "NOT RUN"
    for t in tests:
        messages = [f["failure"] for f in t.get("failures", [])]
        if any(EXCEPTION in m for m in messages):
            return "unexpected exception in " + t["name"]
        if t.get("result") == "SKIPPED":
            return "SKIPPED " + t["name"]
        if not messages:
            return "PASSES " + t["name"]
        wanted = FAILURE_TEXT.get(fault)
        if wanted is not None and not any(wanted in m for m in messages):
            return f"{t['name']} fails, but no failure says '{wanted}'"
    return "caught"


def run_row(fault, exe, sm, test):
    env = dict(os.environ, MARROW_EMULATION_FAULT=fault, SIMCUDA_DEVICE=str(sm))
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "report.json")
        run = subprocess.run([exe, "--gtest_filter=" + test, "--gtest_output=json:" + path], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        report = None
        if os.path.exists(path):
            with open(path) as f:
                report = json.load(f)
    return run, verdict(fault, run, report)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--archs", required=True, help="the build's architectures, e.g. 75,80,86")
    parser.add_argument("--exe", action="append", default=[], help="NAME=PATH of an emulated executable")
    args = parser.parse_args()
    archs = {int(a) for a in args.archs.split(",") if a}
    exes = dict(e.split("=", 1) for e in args.exe)

    caught = set()
    gaps = []
    for fault, exe, sm, test in ROWS:
        if sm not in archs:
            continue
        run, result = run_row(fault, exes[exe], sm, test)
        print(f"{fault:24} sm{sm} {test}: {result}", flush=True)
        if result == "caught":
            caught.add(fault)
        else:
            gaps.append((fault, sm, test, run.stdout[-2000:] + run.stderr[-2000:]))
    for fault, sm, test, output in gaps:
        print(f"\n{fault} on sm{sm}: {test} is not caught by its own checks:\n{output}")
    missing = sorted({f for f, *_ in ROWS} - caught - {f for f, *_ in gaps})
    if missing:
        print("faults without a row for this build's architectures:", ", ".join(missing))
    return 1 if gaps or missing else 0


if __name__ == "__main__":
    sys.exit(main())
