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
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
from check_images import Family, load_module  # noqa: E402
from check_images import kernel_sass as sass_of  # noqa: E402

# The plain kernels' expectations: the per-kernel checks and the register budget.
plain = load_module(os.path.join(os.path.dirname(HERE), "gemm_kernel", "image_expectations.py"),
                    "plain_gemm_image_expectations")

WORKING_ARCHS = plain.WORKING_ARCHS
PARAM_BYTES = 488

PREFIX = "_ZN7cutlass6KernelINS_4gemm6kernel24GemmFpAIntBWithBroadcastI"

ACTIVATIONS = ("Identity", "SiLu", "ReLu", "GELU")
BINARIES = ("plus", "multiplies")
UNARIES = ("Identity", "ReLu")
PIPELINED = "cutlass::gemm::threadblock::DqMmaPipelined<"


def short(functor):
    for prefix in ("cutlass::epilogue::thread::", "cutlass::"):
        if functor.startswith(prefix):
            functor = functor[len(prefix):]
    return functor


def classify(name):
    """(weight bits, activation, binary, unary, tile M, stages) of a demangled name, or None."""
    op = re.search(r"LinearCombinationResidualBlock<cutlass::half_t, float, float, cutlass::half_t, 8, "
                   r"([\w:]+), ([\w:]+), ([\w:]+), cutlass::epilogue::thread::detail::NoOp, false, "
                   r"cutlass::half_t>, cutlass::MatrixShape<0, (?:8>, 2|2>, 1), 0, true>", name)
    tile = re.search(r"cutlass::gemm::GemmShape<(\d+), 128, 64>", name)
    stages = re.search(r", (\d+), cutlass::FastInterleavedAndBiasedNumericArrayConverter<", name)
    # The pipelined main loop has two stages and no depth argument.
    pipelined = PIPELINED in name
    if op is None or tile is None or (stages is None and not pipelined):
        return None
    bits = 4 if "cutlass::integer_subbyte<4, false>" in name else 8
    depth = 2 if pipelined else int(stages.group(1))
    return bits, short(op.group(1)), short(op.group(2)), short(op.group(3)), int(tile.group(1)), depth


# The residual family of each architecture tag: where its bodies work, its
# pipeline depths, the images one kernel of each weight width is disassembled
# in with the instructions its machine code must and must not hold, the parts
# its demangled names must hold, and the register budget its working bodies are
# printed against (None: printed without one). Sm75 works in sm_75 only, Sm70
# nowhere in this build; both are two-stage.
TagRules = collections.namedtuple("TagRules", "tag family working depths disassembled_in needs forbids parts budget")
TAG_RULES = (
    TagRules("Sm80", "Ampere-class", WORKING_ARCHS, (2, 3, 4), {80}, ("HMMA.16816.F32", "LDGSTS"), (), (),
         plain.REGISTER_BUDGET),
    TagRules("Sm75", "Turing", {75}, (2,), {75}, ("HMMA.1688.F32",), ("LDGSTS",), (PIPELINED,), None),
    # The two-stage main loop over the Volta warp multiply and the Volta epilogue
    # (padding 0 x 2, one fragment per iteration).
    TagRules("Sm70", "Volta", set(), (2,), set(), (), (),
         ("GemmFpAIntBWithBroadcast<" + PIPELINED, "cutlass::gemm::warp::MmaVoltaTensorOp<",
          "cutlass::MatrixShape<0, 2>, 1, 0, true>"), None),
)
BY_TAG = {rules.tag: rules for rules in TAG_RULES}


def residual_tag(mangled):
    """The architecture tag of a residual GEMM kernel ("Sm80", "Sm75", "Sm70"), or None."""
    if not mangled.startswith(PREFIX):
        return None
    tag = re.search(r"4(Sm\d\d)EEEEEvNT_6ParamsE$", mangled)
    return tag.group(1) if tag and tag.group(1) in BY_TAG else None


def describe(key):
    bits, act, binary, unary, tile, stages = key
    return f"int{bits} {act}/{binary}/{unary} {tile}x128x64 stages {stages}"


def expected_keys(rules):
    return {(b, a, o, u, t, s) for b in (8, 4) for a in ACTIVATIONS for o in BINARIES for u in UNARIES
            for t in (32, 64, 128) for s in rules.depths}


# Whole-inventory rows (tests/images): the residual family of each architecture
# tag, labelled by configuration.
def inventory():
    def row(rules):
        def label(k):
            if residual_tag(k.mangled) != rules.tag:
                return None
            key = classify(k.name)
            return describe(key) if key else k.name

        expected = frozenset(describe(key) for key in expected_keys(rules))
        return Family(f"residual GEMM {rules.tag}", label, expected, frozenset(rules.working), PARAM_BYTES)

    return [row(rules) for rules in TAG_RULES]


def check_family(images, rules):
    """Failure texts of one family in every image: each kernel once, its body
    working or empty by image, the machine code of one kernel per width where
    it is disassembled; prints the working bodies' registers."""
    failures = []
    family = rules.family
    registers = collections.defaultdict(dict)  # arch -> (bits, tile) -> [regs]
    expected = expected_keys(rules)
    for arch, kernels in sorted(images.items()):
        residual = [k for k in kernels if residual_tag(k.mangled) == rules.tag]
        if len(residual) != len(expected):
            failures.append(f"sm_{arch}: {len(residual)} {family} residual GEMM kernels, expected {len(expected)}")
        working = arch in rules.working
        inspect = arch in rules.disassembled_in
        seen = collections.Counter()
        disassembled = set()
        for k in residual:
            name = k.name
            key = classify(name)
            if key is None or any(part not in name for part in rules.parts):
                failures.append(f"sm_{arch}: cannot classify {family} residual kernel {name[:160]}...")
                continue
            seen[key] += 1
            bits, act, binary, unary, tile, stages = key
            label = f"sm_{arch} {family} int{bits} {act}/{binary}/{unary} {tile}x128x64 stages {stages}"
            failures += plain.body_failures(label, k, working, PARAM_BYTES)
            if working:
                registers[arch].setdefault((bits, tile), []).append(k.regs)
            if inspect and bits not in disassembled and k.image:
                disassembled.add(bits)
                code = sass_of(k.image, arch, k.mangled)
                failures += [f"{label}: machine code lacks {op}" for op in rules.needs if op not in code]
                failures += [f"{label}: machine code holds {op}" for op in rules.forbids if op in code]
        if residual and set(seen) != expected:
            missing = sorted(expected - set(seen))[:3]
            failures.append(f"sm_{arch}: {family} residual instance set incomplete, missing e.g. {missing}")
        twice = [key for key, count in seen.items() if count > 1]
        if twice:
            failures.append(f"sm_{arch}: {family} residual kernels present more than once, e.g. {twice[0]}")
        if inspect and residual and disassembled != {4, 8}:
            failures.append(f"sm_{arch}: {family} residual machine code not inspected for widths "
                            f"{sorted({4, 8} - disassembled)}")

    plain.print_registers(f"{family} residual GEMM", registers, budget=rules.budget)
    return failures


def check(images):
    return [failure for rules in TAG_RULES for failure in check_family(images, rules)]
