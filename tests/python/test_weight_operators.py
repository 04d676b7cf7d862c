"""quant_weights and preprocess_weights from Python: the argument checks in
their order, and what valid calls give: the architecture query's failure
without a device, the documented tensors with one; results never require
gradients."""

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

NO_DEVICE_HEAD = "[MC][ERROR] CUDA runtime error: <unknown> "
NO_DEVICE_TAIL = "utils/cuda_utils.h:66 \n"

# (case, call on the ops namespace, message); where a case breaks two rules the
# earlier check wins.
CHECKS = [
    ("transposed", lambda o: o.quant_weights(torch.zeros(64, 32).t(), torch.int8, False), "weight must be contiguous"),
    ("expanded", lambda o: o.quant_weights(torch.zeros(1, 64).expand(64, 64), torch.int8, False),
     "weight must be contiguous"),
    ("transposed bf16", lambda o: o.quant_weights(torch.zeros(64, 32, dtype=torch.bfloat16).t(), torch.int8, False),
     "weight must be contiguous"),
    ("empty", lambda o: o.quant_weights(torch.empty(0, 4), torch.int8, False), "weight should not be empty tensor"),
    ("empty rank 1", lambda o: o.quant_weights(torch.empty(0), torch.int8, False),
     "weight should not be empty tensor"),
    ("rank 1", lambda o: o.quant_weights(torch.zeros(64), torch.int8, False),
     "Invalid dim. The dim of weight should be 2 or 3"),
    ("rank 4", lambda o: o.quant_weights(torch.zeros(1, 2, 64, 64), torch.quint4x2, True),
     "Invalid dim. The dim of weight should be 2 or 3"),
    ("rank-1 bf16", lambda o: o.quant_weights(torch.zeros(64, dtype=torch.bfloat16), torch.int8, False),
     "Invalid dim. The dim of weight should be 2 or 3"),
    ("bf16", lambda o: o.quant_weights(torch.zeros(64, 64, dtype=torch.bfloat16), torch.int8, False),
     "Invalid datatype. Weight must be FP16 or FP32"),
    ("int8 weight", lambda o: o.quant_weights(torch.zeros(64, 64, dtype=torch.int8), torch.int8, False),
     "Invalid datatype. Weight must be FP16 or FP32"),
    ("bf16 with uint8", lambda o: o.quant_weights(torch.zeros(64, 64, dtype=torch.bfloat16), torch.uint8, False),
     "Invalid datatype. Weight must be FP16 or FP32"),
    ("uint8", lambda o: o.quant_weights(torch.zeros(64, 64), torch.uint8, False), "Must be int4 or int8 quantization"),
    ("qint8", lambda o: o.quant_weights(torch.zeros(64, 64, dtype=torch.half), torch.qint8, True),
     "Must be int4 or int8 quantization"),
    ("preprocess transposed", lambda o: o.preprocess_weights(torch.zeros(64, 64, dtype=torch.int8).t(), False),
     "origin_weight must be contiguous"),
    ("preprocess expanded", lambda o: o.preprocess_weights(torch.zeros(1, 64, dtype=torch.int8).expand(64, 64), True),
     "origin_weight must be contiguous"),
    ("preprocess transposed float", lambda o: o.preprocess_weights(torch.zeros(64, 64).t(), False),
     "origin_weight must be contiguous"),
    ("preprocess float", lambda o: o.preprocess_weights(torch.zeros(64, 16), True),
     "Invalid datatype. origin_weight must be int8 or uint8"),
    ("preprocess rank-1 half", lambda o: o.preprocess_weights(torch.zeros(64, dtype=torch.half), False),
     "Invalid datatype. origin_weight must be int8 or uint8"),
    ("preprocess rank 1", lambda o: o.preprocess_weights(torch.zeros(64, dtype=torch.int8), False),
     "Invalid dim. The dim of origin_weight should be 2 or 3"),
    ("preprocess rank 4", lambda o: o.preprocess_weights(torch.zeros(1, 1, 64, 64, dtype=torch.uint8), True),
     "Invalid dim. The dim of origin_weight should be 2 or 3"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in CHECKS], ids=[c[0] for c in CHECKS])
def test_argument_checks(ops, call, message):
    with pytest.raises(RuntimeError) as failure:
        call(ops)
    assert str(failure.value) == message


VALID = [
    ("quant_weights int8", lambda o: o.quant_weights(torch.randn(64, 128, dtype=torch.half), torch.int8, True)),
    ("quant_weights int4", lambda o: o.quant_weights(torch.randn(2, 64, 128), torch.quint4x2, False)),
    ("preprocess_weights", lambda o: o.preprocess_weights(torch.zeros(64, 128, dtype=torch.int8), False)),
    ("preprocess_weights int4", lambda o: o.preprocess_weights(torch.zeros(2, 64, 64, dtype=torch.uint8), True)),
]


@pytest.mark.parametrize("call", [c[1] for c in VALID], ids=[c[0] for c in VALID])
def test_valid_calls_without_a_device_end_in_the_architecture_query(ops, call):
    if torch.cuda.is_available():
        pytest.skip("a CUDA device is present")
    with pytest.raises(RuntimeError) as failure:
        call(ops)
    text = str(failure.value)
    assert text.startswith(NO_DEVICE_HEAD) and text.endswith(NO_DEVICE_TAIL), text


def supported_arch(cuda):
    major, minor = torch.cuda.get_device_capability(cuda)
    if not 70 <= 10 * major + minor <= 89:
        pytest.skip(f"the weight layout has no form for compute capability {major}.{minor}")


@pytest.mark.parametrize("stacked", [False, True], ids=["rank 2", "rank 3"])
@pytest.mark.parametrize("weight_type,quant_type,row_bytes", [(torch.half, torch.int8, 128),
                                                                (torch.float, torch.quint4x2, 64)],
                         ids=["int8 of half", "int4 of float"])
def test_documented_results_with_a_device(ops, cuda, stacked, weight_type, quant_type, row_bytes):
    supported_arch(cuda)
    lead = (3,) if stacked else ()
    weight = torch.randn(*lead, 64, 128, dtype=weight_type, requires_grad=True)
    processed, scales = ops.quant_weights(weight, quant_type, False)
    unprocessed, processed_again, scales_again = ops.quant_weights(weight, quant_type, True)
    for t in (processed, unprocessed):
        assert t.shape == (*lead, 64, row_bytes) and t.dtype == torch.int8 and t.device.type == "cpu"
    assert scales.shape == (*lead, 128) and scales.dtype == weight_type
    assert torch.equal(processed, processed_again) and torch.equal(scales, scales_again)
    assert not any(t.requires_grad for t in (processed, unprocessed, scales))
    rearranged = ops.preprocess_weights(unprocessed, quant_type == torch.quint4x2)
    assert rearranged.shape == unprocessed.shape and rearranged.dtype == torch.int8
    assert torch.equal(rearranged, processed)


# Each weight operator called on a float weight, and float results of its kind.
GRAD_CALLS = {
    "quant_weights": (lambda o, w: o.quant_weights(w, torch.int8, False),
                      lambda w: [torch.zeros(w.shape), torch.ones(w.shape[-1])]),
    "preprocess_weights": (lambda o, w: o.preprocess_weights(w, False), lambda w: torch.zeros(w.shape)),
}


class StandInKernel(TorchDispatchMode):
    """Answers one operator below autograd, where its CPU kernel would run, so
    that what autograd makes of the results shows without a device."""

    def __init__(self, op, results):
        super().__init__()
        self.op, self.results = op, results

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        if func is self.op:
            return self.results(args[0])
        return func(*args, **(kwargs or {}))


@pytest.mark.parametrize("name", sorted(GRAD_CALLS))
def test_results_never_require_grad(ops, name):
    call, results = GRAD_CALLS[name]
    weight = torch.randn(64, 128, requires_grad=True)
    with StandInKernel(getattr(ops, name).default, results):
        result = call(ops, weight)
    for t in result if isinstance(result, list) else [result]:
        assert not t.requires_grad and t.grad_fn is None
