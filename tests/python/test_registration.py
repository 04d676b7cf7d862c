"""The module and the registration: an empty module, exactly four operators with
their schemas, one kernel each on its one dispatch key (and autograd passed
through for the weight operators), and nothing registered twice."""

import re
import types

import pytest
import torch

from conftest import NAMESPACE

SCHEMAS = {
    "w8_a16_gemm": "w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor",
    "w8_a16_gemm_": "w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,int m, int n, int k) "
    "-> Tensor",
    "preprocess_weights": "preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor",
    "quant_weights": "quant_weights(Tensor origin_weight, ScalarType quant_type,bool "
    "return_unprocessed_quantized_tensor) -> Tensor[]",
}
KEYS = {"w8_a16_gemm": "CUDA", "w8_a16_gemm_": "CUDA", "preprocess_weights": "CPU", "quant_weights": "CPU"}
# Operators whose results never require gradients: a fallthrough on the autograd key.
PASSED_THROUGH = {"preprocess_weights", "quant_weights"}


def registered_ops():
    return sorted(n for n in torch._C._dispatch_get_all_op_names() if n.startswith(NAMESPACE + "::"))


def kernels(name):
    """(key, file, line, fallthrough) of every kernel registered for the operator itself (no fallbacks)."""
    dump = torch._C._dispatch_dump(f"{NAMESPACE}::{name}")
    pattern = r"^(\w+)(?:\[alias\])?: registered at (\S+):(\d+) :: (.*)$"
    return [(m[1], m[2], int(m[3]), "[ fallthrough" in m[4]) for m in re.finditer(pattern, dump, re.M)]


def test_module_has_only_the_standard_attributes(module):
    standard = set(vars(types.ModuleType("empty"))) | {"__file__"}
    assert set(vars(module)) == standard
    assert module.__doc__ is None
    assert module.__file__.endswith(".abi3.so")


def test_loading_the_file_again_registers_nothing_twice(module):
    before = registered_ops(), [kernels(n) for n in SCHEMAS]
    torch.ops.load_library(module.__file__)
    assert (registered_ops(), [kernels(n) for n in SCHEMAS]) == before
    assert module.__file__ in torch.ops.loaded_libraries


def test_exactly_the_four_operators():
    assert registered_ops() == sorted(f"{NAMESPACE}::{n}" for n in SCHEMAS)


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_schema_is_the_parsed_text(ops, name):
    schema = getattr(ops, name).default._schema
    assert schema == torch._C.parse_schema(f"{NAMESPACE}::{SCHEMAS[name]}")
    assert str(schema) == str(torch._C.parse_schema(f"{NAMESPACE}::{SCHEMAS[name]}"))


@pytest.mark.parametrize("name", sorted(SCHEMAS))
def test_one_kernel_on_its_one_key(name):
    expected = [(KEYS[name], False)] + ([("Autograd", True)] if name in PASSED_THROUGH else [])
    registered = kernels(name)
    assert [(key, fallthrough) for key, _, _, fallthrough in registered] == expected
    assert all(source.endswith("torch-ext/torch_binding.cc") and line == 6 for _, source, line, _ in registered)
    qualified = f"{NAMESPACE}::{name}"
    for other in ("CPU", "CUDA", "Meta", "CompositeImplicitAutograd", "CompositeExplicitAutograd", "Autograd"):
        has = other == KEYS[name] or (other == "Autograd" and name in PASSED_THROUGH)
        assert torch._C._dispatch_has_kernel_for_dispatch_key(qualified, other) == has, other


def test_gemm_operators_refuse_host_tensors(ops):
    x = torch.zeros(4, 64, dtype=torch.half)
    w = torch.zeros(64, 128, dtype=torch.int8)
    s = torch.zeros(128, dtype=torch.half)
    out = torch.zeros(4, 128, dtype=torch.half)
    with pytest.raises(NotImplementedError, match="'CPU' backend"):
        ops.w8_a16_gemm(x, w, s)
    with pytest.raises(NotImplementedError, match="'CPU' backend"):
        ops.w8_a16_gemm_(x, w, s, out, 4, 128, 64)


def test_weight_operators_have_no_meta_kernel(ops):
    with pytest.raises(NotImplementedError, match="Meta"):
        ops.quant_weights(torch.zeros(64, 64, device="meta"), torch.int8, False)
    with pytest.raises(NotImplementedError, match="Meta"):
        ops.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8, device="meta"), False)
