"""w8_a16_gemm and w8_a16_gemm_ on a GPU (skipped without one) against a float
reference: both routes, both input ranks, the in-place operator's output and
route, a refusal of the batched GEMV, the current device after a call, and the
current stream as the one the product is queued on."""

import pytest
import torch

K, N = 256, 256


def quantized_weight(ops, device, k=K, n=N, seed=0):
    """(processed weight on the device, half scales on the device, float dequantized weight on the host)."""
    torch.manual_seed(seed)
    unprocessed, processed, scales = ops.quant_weights(torch.randn(k, n, dtype=torch.half), torch.int8, True)
    reference = unprocessed.float() * scales.float()
    return processed.to(device), scales.to(device), reference


def check_product(out, x, reference):
    expected = x.float().cpu().reshape(-1, x.shape[-1]) @ reference
    got = out.float().cpu().reshape(expected.shape)
    torch.testing.assert_close(got, expected, rtol=2e-2, atol=2e-2 * expected.abs().max().item())


def supported_arch(cuda):
    major, minor = torch.cuda.get_device_capability(cuda)
    if not 70 <= 10 * major + minor <= 89:
        pytest.skip(f"the GEMM operators have no kernels for compute capability {major}.{minor}")


SHAPES = [(1, K), (2, K), (3, K), (4, K), (2, 2, K), (1, 3, K)]
GEMM_SHAPES = [(5, K), (33, K), (1, 5, K), (3, 11, K)]


def run_and_check(ops, device, shape):
    weight, scales, reference = quantized_weight(ops, device)
    x = torch.randn(*shape, dtype=torch.half, device=device)
    out = ops.w8_a16_gemm(x, weight, scales)
    assert out.shape == (*shape[:-1], N) and out.dtype == torch.half and out.device == x.device
    check_product(out, x, reference)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_batched_gemv_route(ops, cuda, shape):
    supported_arch(cuda)
    run_and_check(ops, cuda, shape)


@pytest.mark.parametrize("shape", GEMM_SHAPES, ids=str)
def test_mixed_gemm_route(ops, cuda, shape):
    supported_arch(cuda)
    run_and_check(ops, cuda, shape)


def test_in_place_returns_its_output_and_takes_the_gemm_for_one_row(ops, cuda):
    supported_arch(cuda)
    weight, scales, reference = quantized_weight(ops, cuda)
    x = torch.randn(1, K, dtype=torch.half, device=cuda)
    out = torch.empty(1, N, dtype=torch.half, device=cuda)
    result = ops.w8_a16_gemm_(x, weight, scales, out, 1, N, K)
    assert result is out
    check_product(out, x, reference)
    # With k = 32 the batched GEMV would refuse k, the GEMM finds no configuration.
    x32 = torch.zeros(1, 32, dtype=torch.half, device=cuda)
    w32 = torch.zeros(32, N, dtype=torch.int8, device=cuda)
    with pytest.raises(RuntimeError, match=r"\[MC Error\] Heurisitc failed to find a valid config\."):
        ops.w8_a16_gemm_(x32, w32, scales, out, 1, N, 32)


def test_batched_gemv_refusal_of_n_reaches_python(ops, cuda):
    x = torch.zeros(1, 64, dtype=torch.half, device=cuda)
    w = torch.zeros(64, 6, dtype=torch.int8, device=cuda)
    s = torch.zeros(6, dtype=torch.half, device=cuda)
    with pytest.raises(RuntimeError) as failure:
        ops.w8_a16_gemm(x, w, s)
    assert str(failure.value) == "Weight only cuda kernel requires n to be a non-negative multiple of 4, got n = 6"


def test_previous_device_is_current_again(ops, cuda):
    if torch.cuda.device_count() < 2:
        pytest.skip("needs two CUDA devices")
    supported_arch(torch.device("cuda", 1))
    with torch.cuda.device(1):
        weight, scales, reference = quantized_weight(ops, "cuda:1")
    torch.cuda.set_device(0)
    x = torch.randn(2, K, dtype=torch.half, device="cuda:1")
    out = ops.w8_a16_gemm(x, weight, scales)
    assert torch.cuda.current_device() == 0
    check_product(out, x, reference)
    with pytest.raises(RuntimeError):
        ops.w8_a16_gemm(x, weight[:, :6].contiguous(), scales[:6].contiguous())
    assert torch.cuda.current_device() == 0


# (operator, input rows): both routes of w8_a16_gemm and the in-place operator.
STREAM_CALLS = [("w8_a16_gemm", 2), ("w8_a16_gemm", 33), ("w8_a16_gemm_", 33)]


@pytest.mark.parametrize("name,rows", STREAM_CALLS, ids=[f"{n} of {r} rows" for n, r in STREAM_CALLS])
def test_product_is_queued_on_the_current_stream(ops, cuda, name, rows):
    supported_arch(cuda)
    weight, scales, reference = quantized_weight(ops, cuda)
    x_ready = torch.randn(rows, K, dtype=torch.half, device=cuda)
    x = torch.zeros_like(x_ready)
    out = torch.zeros(rows, N, dtype=torch.half, device=cuda)
    torch.cuda.synchronize(cuda)
    side = torch.cuda.Stream(cuda)
    with torch.cuda.stream(side):
        # The input is written only once the side stream has slept: a product
        # queued elsewhere would read the zeros.
        torch.cuda._sleep(100_000_000)
        x.copy_(x_ready)
        if name == "w8_a16_gemm":
            out = ops.w8_a16_gemm(x, weight, scales)
        else:
            ops.w8_a16_gemm_(x, weight, scales, out, rows, N, K)
    side.synchronize()
    check_product(out, x_ready, reference)
