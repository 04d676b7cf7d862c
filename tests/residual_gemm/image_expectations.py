"""Device-image expectations of the residual-fused GEMM kernels.

Every cubin carries the same 288 residual kernels (cutlass::Kernel over
GemmFpAIntBWithBroadcast with the Sm80 tag): 2 weight widths x 3 tiles x 3
pipeline depths x 4 activations x 2 binary x 2 unary operations, each once.
Their bodies are compiled only into the sm_80, sm_86 and sm_89 images; sm_75
and sm_90 hold empty bodies. The parameter block is 488 bytes, and no kernel
uses static shared memory, stack or local memory. In sm_80 one kernel of each
weight width is disassembled: it must hold the 16x8x16 tensor-core multiply
and the asynchronous global-to-shared copy. Prints the registers of the working
bodies per width and tile against the plain kernels' budget (the same main
loop; printed, not enforced).

Every cubin also carries the 96 Turing residual kernels (the Sm75 tag): 2 weight
widths x 3 tiles x 4 activations x 2 binary x 2 unary operations, two stages,
each once. Their bodies are compiled only into the sm_75 image and are empty in
sm_80, sm_86, sm_89 and sm_90; same parameter block and resource rules. In sm_75
one kernel of each weight width must hold the 16x8x8 tensor-core multiply and
no asynchronous copy. Their registers are printed per width and tile.

Every cubin also carries the 96 Volta residual kernels (the Sm70 tag), the same
product over the Volta composition (padding 0 x 2, one fragment per iteration).
No image of this build is for 7.0 to 7.4, so all of them are empty bodies in
every cubin; same parameter block and resource rules.
"""

import collections
import importlib.util
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from check_images import kernel_sass as sass_of  # noqa: E402

# The plain kernels' expectations: the per-kernel checks and the register budget.
_spec = importlib.util.spec_from_file_location(
    "plain_gemm_image_expectations", os.path.join(os.path.dirname(HERE), "gemm_kernel", "image_expectations.py"))
plain = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(plain)

WORKING_ARCHS = plain.WORKING_ARCHS
PARAM_BYTES = 488

PREFIX = "_ZN7cutlass6KernelINS_4gemm6kernel24GemmFpAIntBWithBroadcastI"
SM80_SUFFIX = "4Sm80EEEEEvNT_6ParamsE"

ACTIVATIONS = ("Identity", "SiLu", "ReLu", "GELU")
BINARIES = ("plus", "multiplies")
UNARIES = ("Identity", "ReLu")
SASS_NEEDS = ("HMMA.16816.F32", "LDGSTS")


def is_ampere_residual(mangled):
    return mangled.startswith(PREFIX) and mangled.endswith(SM80_SUFFIX)


def demangle(names):
    """c++filt without its recursion limit, which these names exceed."""
    if not names:
        return []
    out = subprocess.run(["c++filt", "--no-recurse-limit"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout
    return out.splitlines()


def short(functor):
    for prefix in ("cutlass::epilogue::thread::", "cutlass::"):
        if functor.startswith(prefix):
            functor = functor[len(prefix):]
    return functor


def classify(name):
    """(weight bits, activation, binary, unary, tile M, stages) of a demangled name, or None."""
    op = re.search(r"LinearCombinationResidualBlock<cutlass::half_t, float, float, cutlass::half_t, 8, "
                   r"([\w:]+), ([\w:]+), ([\w:]+), cutlass::epilogue::thread::detail::NoOp, false, "
                   r"cutlass::half_t>, cutlass::MatrixShape<0, 8>, 2, 0, true>", name)
    tile = re.search(r"cutlass::gemm::GemmShape<(\d+), 128, 64>", name)
    stages = re.search(r", (\d+), cutlass::FastInterleavedAndBiasedNumericArrayConverter<", name)
    # The pipelined main loop has two stages and no depth argument.
    pipelined = "cutlass::gemm::threadblock::DqMmaPipelined<" in name
    if op is None or tile is None or (stages is None and not pipelined):
        return None
    bits = 4 if "cutlass::integer_subbyte<4, false>" in name else 8
    depth = 2 if pipelined else int(stages.group(1))
    return bits, short(op.group(1)), short(op.group(2)), short(op.group(3)), int(tile.group(1)), depth


def check(images):
    failures = check_turing(images) + check_volta(images)
    registers = collections.defaultdict(dict)  # arch -> (bits, tile) -> [regs]
    expected = {(b, a, o, u, t, s) for b in (8, 4) for a in ACTIVATIONS for o in BINARIES for u in UNARIES
                for t in (32, 64, 128) for s in (2, 3, 4)}
    for arch, kernels in sorted(images.items()):
        residual = [k for k in kernels if is_ampere_residual(k.mangled)]
        if len(residual) != 288:
            failures.append(f"sm_{arch}: {len(residual)} Ampere-class residual GEMM kernels, expected 288")
        working = arch in WORKING_ARCHS
        seen = collections.Counter()
        disassembled = set()
        for k, name in zip(residual, demangle([k.mangled for k in residual])):
            key = classify(name)
            if key is None:
                failures.append(f"sm_{arch}: cannot classify {name[:160]}...")
                continue
            seen[key] += 1
            bits, act, binary, unary, tile, stages = key
            label = f"sm_{arch} int{bits} {act}/{binary}/{unary} {tile}x128x64 stages {stages}"
            failures += plain.body_failures(label, k, working, PARAM_BYTES)
            if working:
                registers[arch].setdefault((bits, tile), []).append(k.regs)
            if arch == 80 and bits not in disassembled and k.image:
                disassembled.add(bits)
                code = sass_of(k.image, arch, k.mangled)
                for needed in SASS_NEEDS:
                    if needed not in code:
                        failures.append(f"{label}: machine code lacks {needed}")
        if residual and set(seen) != expected:
            missing = sorted(expected - set(seen))[:3]
            failures.append(f"sm_{arch}: residual instance set incomplete, missing e.g. {missing}")
        twice = [key for key, count in seen.items() if count > 1]
        if twice:
            failures.append(f"sm_{arch}: residual kernels present more than once, e.g. {twice[0]}")
        if arch == 80 and residual and disassembled != {4, 8}:
            failures.append(f"sm_80: residual machine code not inspected for widths {sorted({4, 8} - disassembled)}")

    plain.print_registers("Ampere-class residual GEMM", registers)
    return failures


# ---- Turing residual kernels ----

SM75_SUFFIX = "4Sm75EEEEEvNT_6ParamsE"
TURING_WORKING_ARCHS = {75}
TURING_SASS_NEEDS = ("HMMA.1688.F32",)
TURING_SASS_FORBIDS = ("LDGSTS",)


def is_turing_residual(mangled):
    return mangled.startswith(PREFIX) and mangled.endswith(SM75_SUFFIX)


def check_turing(images):
    failures = []
    registers = collections.defaultdict(dict)  # arch -> (bits, tile) -> [regs]
    expected = {(b, a, o, u, t, 2) for b in (8, 4) for a in ACTIVATIONS for o in BINARIES for u in UNARIES
                for t in (32, 64, 128)}
    for arch, kernels in sorted(images.items()):
        residual = [k for k in kernels if is_turing_residual(k.mangled)]
        if len(residual) != len(expected):
            failures.append(f"sm_{arch}: {len(residual)} Turing residual GEMM kernels, expected {len(expected)}")
        working = arch in TURING_WORKING_ARCHS
        seen = collections.Counter()
        disassembled = set()
        for k, name in zip(residual, demangle([k.mangled for k in residual])):
            key = classify(name)
            if key is None or "cutlass::gemm::threadblock::DqMmaPipelined<" not in name:
                failures.append(f"sm_{arch}: cannot classify Turing residual kernel {name[:160]}...")
                continue
            seen[key] += 1
            bits, act, binary, unary, tile, _ = key
            label = f"sm_{arch} Turing int{bits} {act}/{binary}/{unary} {tile}x128x64"
            failures += plain.body_failures(label, k, working, PARAM_BYTES)
            if working:
                registers[arch].setdefault((bits, tile), []).append(k.regs)
                if bits not in disassembled and k.image:
                    disassembled.add(bits)
                    code = sass_of(k.image, arch, k.mangled)
                    failures += [f"{label}: machine code lacks {op}" for op in TURING_SASS_NEEDS if op not in code]
                    failures += [f"{label}: machine code holds {op}" for op in TURING_SASS_FORBIDS if op in code]
        if residual and set(seen) != expected:
            missing = sorted(expected - set(seen))[:3]
            failures.append(f"sm_{arch}: Turing residual instance set incomplete, missing e.g. {missing}")
        twice = [key for key, count in seen.items() if count > 1]
        if twice:
            failures.append(f"sm_{arch}: Turing residual kernels present more than once, e.g. {twice[0]}")
        if working and residual and disassembled != {4, 8}:
            failures.append(f"sm_{arch}: Turing residual machine code not inspected for widths "
                            f"{sorted({4, 8} - disassembled)}")

    plain.print_registers("Turing residual GEMM", registers, budget=None)
    return failures


# ---- Volta residual kernels ----

SM70_SUFFIX = "4Sm70EEEEEvNT_6ParamsE"


def is_volta_residual(mangled):
    return mangled.startswith(PREFIX) and mangled.endswith(SM70_SUFFIX)


def classify_volta(name):
    """(weight bits, activation, binary, unary, tile M) of a demangled Volta name, or None: the
    two-stage main loop over the Volta warp multiply and the Volta epilogue."""
    op = re.search(r"LinearCombinationResidualBlock<cutlass::half_t, float, float, cutlass::half_t, 8, "
                   r"([\w:]+), ([\w:]+), ([\w:]+), cutlass::epilogue::thread::detail::NoOp, false, "
                   r"cutlass::half_t>, cutlass::MatrixShape<0, 2>, 1, 0, true>", name)
    tile = re.search(r"cutlass::gemm::GemmShape<(\d+), 128, 64>", name)
    volta = ("GemmFpAIntBWithBroadcast<cutlass::gemm::threadblock::DqMmaPipelined<" in name
             and "cutlass::gemm::warp::MmaVoltaTensorOp<" in name)
    if op is None or tile is None or not volta:
        return None
    bits = 4 if "cutlass::integer_subbyte<4, false>" in name else 8
    return bits, short(op.group(1)), short(op.group(2)), short(op.group(3)), int(tile.group(1))


def check_volta(images):
    failures = []
    expected = {(b, a, o, u, t) for b in (8, 4) for a in ACTIVATIONS for o in BINARIES for u in UNARIES
                for t in (32, 64, 128)}
    for arch, kernels in sorted(images.items()):
        residual = [k for k in kernels if is_volta_residual(k.mangled)]
        if len(residual) != len(expected):
            failures.append(f"sm_{arch}: {len(residual)} Volta residual GEMM kernels, expected {len(expected)}")
        seen = collections.Counter()
        for k, name in zip(residual, demangle([k.mangled for k in residual])):
            key = classify_volta(name)
            if key is None:
                failures.append(f"sm_{arch}: cannot classify Volta residual kernel {name[:160]}...")
                continue
            seen[key] += 1
            bits, act, binary, unary, tile = key
            label = f"sm_{arch} Volta int{bits} {act}/{binary}/{unary} {tile}x128x64"
            failures += plain.body_failures(label, k, False, PARAM_BYTES)
        if residual and set(seen) != expected:
            missing = sorted(expected - set(seen))[:3]
            failures.append(f"sm_{arch}: Volta residual instance set incomplete, missing e.g. {missing}")
        twice = [key for key, count in seen.items() if count > 1]
        if twice:
            failures.append(f"sm_{arch}: Volta residual kernels present more than once, e.g. {twice[0]}")
    return failures
