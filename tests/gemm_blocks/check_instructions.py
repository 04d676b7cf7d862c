#!/usr/bin/env python3
"""Checks the machine code and PTX of the GEMM blocks' test kernels.

For each instruction-check object (compiled as PTX and machine code for one
architecture) every kernel must use the instructions its block relies on (for
SiLU what only the full-precision exponential and the IEEE division produce),
the weight converter and the main loops must contain no integer-to-float
conversion, and no kernel may spill registers (stack or local memory).

    check_instructions.py --sm80 <object> --sm75 <object>
"""

import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
from check_images import find_tool  # noqa: E402

INT4 = "integer_subbyteILi4ELb0E"

# cvt to a floating-point type from an integer type
INT_TO_FLOAT_PTX = re.compile(r"\bcvt(\.rn|\.rz|\.rm|\.rp)?(\.ftz)?(\.sat)?\.f(16|32|64)(x2)?\.[su](8|16|32|64)\b")
INT_TO_FLOAT_SASS = re.compile(r"\bI2F")

MMA_16816 = "mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32"
MMA_1688 = "mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32"
LDMATRIX = "ldmatrix.sync.aligned.x4.m8n8.shared.b16"

SILU_LOG2E_LOW = "0f32A57060"  # 1.92596303e-08, the low part of log2 e in expf's range reduction
IEEE_RECIPROCAL = "rcp.rn.f32"  # 1 / x as a correctly rounded single-precision division
FAST_DIVISIONS = ("rcp.approx", "div.approx", "div.full")
SASS_SLOW_PATH_CALL = "CALL.REL.NOINC"


def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def split_ptx(ptx):
    kernels = {}
    starts = [(m.start(), m.group(1)) for m in re.finditer(r"\.entry\s+(\w+)\s*\(", ptx)]
    for i, (pos, name) in enumerate(starts):
        end = starts[i + 1][0] if i + 1 < len(starts) else len(ptx)
        kernels[name] = ptx[pos:end]
    return kernels


def split_sass(sass):
    kernels = {}
    parts = re.split(r"\n\s*Function : (\w+)\n", sass)
    for i in range(1, len(parts) - 1, 2):
        kernels[parts[i]] = parts[i + 1]
    return kernels


def resources(cuobjdump, obj):
    usage = {}
    text = run([cuobjdump, "-res-usage", obj])
    for name, line in re.findall(r"Function (\w+):\s*\n\s*(REG:.*)", text):
        usage[name] = dict(re.findall(r"(\w+):(\d+)", line))
    return usage


class Checker:
    def __init__(self, arch, obj, cuobjdump):
        self.arch = arch
        self.ptx = split_ptx(run([cuobjdump, "-ptx", obj]))
        self.sass = split_sass(run([cuobjdump, "-sass", obj]))
        self.usage = resources(cuobjdump, obj)
        self.failures = []

    def kernels(self, kind):
        return sorted(name for name in self.ptx if kind in name)

    def fail(self, name, text):
        self.failures.append(f"sm_{self.arch} {name[:120]}: {text}")

    def expect_count(self, kind, count):
        found = len(self.kernels(kind))
        if found != count:
            self.failures.append(f"sm_{self.arch}: {found} {kind} kernels, expected {count}")

    def expect(self, kind, ptx=(), sass=(), no_int_to_float=False, only=None, ptx_absent=()):
        for name in self.kernels(kind):
            if only is not None and not only(name):
                continue
            body = self.ptx[name]
            code = self.sass.get(name, "")
            if not code:
                self.fail(name, "no machine code")
            for text in ptx:
                if text not in body:
                    self.fail(name, f"PTX lacks {text}")
            for text in sass:
                if text not in code:
                    self.fail(name, f"machine code lacks {text}")
            for text in ptx_absent:
                if text in body:
                    self.fail(name, f"PTX has {text}")
            if no_int_to_float:
                if INT_TO_FLOAT_PTX.search(body):
                    self.fail(name, f"integer-to-float conversion {INT_TO_FLOAT_PTX.search(body).group(0)}")
                if INT_TO_FLOAT_SASS.search(code):
                    self.fail(name, "I2F in the machine code")

    def expect_no_spills(self):
        if not self.usage:
            self.failures.append(f"sm_{self.arch}: no resource usage found")
        for name, usage in self.usage.items():
            if int(usage.get("STACK", 0)) or int(usage.get("LOCAL", 0)):
                self.fail(name, f"spills: STACK {usage.get('STACK')} LOCAL {usage.get('LOCAL')}")


def check_converters_and_operators(c):
    c.expect_count("converter_kernel", 4)
    c.expect("converter_kernel", ptx=("prmt.b32", "sub.rn.f16x2"), sass=("PRMT",), no_int_to_float=True,
             only=lambda n: INT4 not in n)
    c.expect("converter_kernel", ptx=("lop3.b32", "shr.u32", "sub.rn.f16x2", "fma.rn.f16x2"),
             sass=("LOP3.LUT", "HFMA2"), no_int_to_float=True, only=lambda n: INT4 in n)
    c.expect_count("output_op_kernel", 5)
    c.expect("output_op_kernel", ptx=("tanh.approx.f32",), sass=("MUFU.TANH",),
             only=lambda n: "GELU_taylor_fixed" in n)
    # SiLU: the full-precision exponential (range reduction with log2 e split
    # into 1.44269502 and 1.92596303e-08, then ex2) and the IEEE reciprocal,
    # whose slow path is a called subroutine; the fast intrinsics have neither.
    c.expect("output_op_kernel", ptx=(SILU_LOG2E_LOW, "ex2.approx", IEEE_RECIPROCAL),
             sass=(SASS_SLOW_PATH_CALL,), ptx_absent=FAST_DIVISIONS, only=lambda n: "SiLu" in n)


def check_sm80(c):
    c.expect_count("main_loop_kernel", 18)
    common_ptx = (MMA_16816, LDMATRIX, "cp.async.cg.shared.global", "cp.async.commit_group", "cp.async.wait",
                  "bar.sync", "mul.rn.f16x2", "sub.rn.f16x2")
    common_sass = ("HMMA.16816.F32", "LDSM.16.M88.4", "LDGSTS.E.BYPASS", "HMUL2")
    c.expect("main_loop_kernel", ptx=common_ptx + ("prmt.b32",), sass=common_sass + ("PRMT",),
             no_int_to_float=True, only=lambda n: INT4 not in n)
    c.expect("main_loop_kernel", ptx=common_ptx + ("lop3.b32", "fma.rn.f16x2"), sass=common_sass + ("HFMA2",),
             no_int_to_float=True, only=lambda n: INT4 in n)
    c.expect_count("warp_multiply_kernel", 4)
    c.expect("warp_multiply_kernel", ptx=(MMA_16816, LDMATRIX, "mul.rn.f16x2"), sass=("HMMA.16816.F32", "LDSM"),
             no_int_to_float=True)
    check_converters_and_operators(c)
    c.expect_no_spills()


def check_sm75(c):
    c.expect_count("warp_multiply_kernel", 6)
    c.expect("warp_multiply_kernel", ptx=(MMA_1688, LDMATRIX, "mul.rn.f16x2"), sass=("HMMA.1688.F32", "LDSM"),
             no_int_to_float=True)
    check_converters_and_operators(c)
    c.expect_no_spills()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sm80", required=True)
    parser.add_argument("--sm75", required=True)
    args = parser.parse_args()
    cuobjdump = find_tool("cuobjdump")
    failures = []
    for arch, obj, check in (("80", args.sm80, check_sm80), ("75", args.sm75, check_sm75)):
        checker = Checker(arch, obj, cuobjdump)
        check(checker)
        failures += checker.failures
        print(f"sm_{arch}: {len(checker.ptx)} kernels checked")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
