#pragma once

// Test-side model of the weights the GEMM blocks read: the encoder of the
// preprocessed layout for compute capability 7.5 to 8.9, written from the
// layout's index formulas alone, the order of the codes in a converter's word,
// and the dequantized reference product.

#include "cutlass/half.h"

#include <cstdint>
#include <random>
#include <vector>

namespace gemm_blocks_test {

/// A K x N quantized weight matrix (row-major, signed values) with its column scales.
struct QuantizedWeights
{
    int K = 0;
    int N = 0;
    int bits = 8;
    std::vector<int> q;                // q[k * N + n]
    std::vector<cutlass::half_t> scale; // scale[n]

    int at(int k, int n) const
    {
        return q[size_t(k) * N + n];
    }
};

/// Logical element held by byte p (8-bit) and nibble p (4-bit) of a 32-bit
/// word of codes.
inline constexpr int kElementOfByte[4] = {0, 2, 1, 3};
inline constexpr int kElementOfNibble[8] = {0, 2, 4, 6, 1, 3, 5, 7};

/// Element index (byte for 8-bit, nibble for 4-bit) of (k, n) in the
/// preprocessed buffer; t = k mod 64.
inline size_t encoded_index(int k, int n, int K, int bits)
{
    size_t const t = size_t(k % 64);
    size_t const kk = size_t(k);
    size_t const nn = size_t(n);
    size_t const KK = size_t(K);
    if (bits == 8)
    {
        return 2 * KK * (nn / 2) + 128 * (kk / 64) + 64 * (nn % 2) + 16 * (t / 16) + 2 * (t % 8) + (t % 16) / 8;
    }
    return 4 * KK * (nn / 4) + 256 * (kk / 64) + 64 * (nn % 4) + 32 * (t / 32) + 4 * (t % 8) + (t % 32) / 8;
}

/// The preprocessed buffer: every element biased (+128 or +8) at its index.
inline std::vector<uint8_t> encode(QuantizedWeights const& w)
{
    std::vector<uint8_t> out(size_t(w.K) * w.N * w.bits / 8, 0);
    for (int k = 0; k < w.K; ++k)
    {
        for (int n = 0; n < w.N; ++n)
        {
            size_t const i = encoded_index(k, n, w.K, w.bits);
            if (w.bits == 8)
            {
                out[i] = uint8_t(w.at(k, n) + 128);
            }
            else
            {
                unsigned const code = unsigned(w.at(k, n) + 8) & 0xFu;
                out[i / 2] = uint8_t(out[i / 2] | (code << (4 * (i % 2))));
            }
        }
    }
    return out;
}

/// Weight codes drawn over the whole range (every code value occurs for large
/// enough matrices).
inline QuantizedWeights random_weights(int K, int N, int bits, std::mt19937& rng)
{
    QuantizedWeights w;
    w.K = K;
    w.N = N;
    w.bits = bits;
    int const lo = bits == 8 ? -128 : -8;
    int const hi = bits == 8 ? 127 : 7;
    std::uniform_int_distribution<int> value(lo, hi);
    w.q.resize(size_t(K) * N);
    for (auto& v : w.q)
    {
        v = value(rng);
    }
    w.scale.assign(N, cutlass::half_t(1.0f));
    return w;
}

/// Scales for which q x scale is exact in half and sums stay exact in float:
/// signed powers of two from 1/8 to 2, and a few zeros.
inline void power_of_two_scales(QuantizedWeights& w, std::mt19937& rng)
{
    std::uniform_int_distribution<int> pick(0, 11);
    for (auto& s : w.scale)
    {
        int const p = pick(rng);
        float const magnitudes[] = {0.125f, 0.25f, 0.5f, 1.0f, 2.0f};
        s = p >= 10 ? cutlass::half_t(0.0f) : cutlass::half_t((p % 2 ? -1.0f : 1.0f) * magnitudes[p / 2]);
    }
}

/// Scales in [1/256, 1/128) with full 11-bit significands: q x scale rounds in
/// half. With activations in {-1, 0, 1} and K = 64 every sum is still exact.
inline void rounding_scales(QuantizedWeights& w, std::mt19937& rng)
{
    std::uniform_int_distribution<int> mantissa(0, 1023);
    std::uniform_int_distribution<int> sign(0, 1);
    for (auto& s : w.scale)
    {
        uint16_t const bits = uint16_t((sign(rng) ? 0x8000u : 0u) | (7u << 10) | unsigned(mantissa(rng)));
        s = cutlass::half_t::bitcast(bits);
    }
}

/// Activations with small integer values.
inline std::vector<cutlass::half_t> random_activations(int M, int K, int magnitude, std::mt19937& rng)
{
    std::uniform_int_distribution<int> value(-magnitude, magnitude);
    std::vector<cutlass::half_t> a(size_t(M) * K);
    for (auto& v : a)
    {
        v = cutlass::half_t(float(value(rng)));
    }
    return a;
}

/// The dequantized weight: q x scale rounded to half (the product of an 8-bit
/// integer and a half is exact in float).
inline float dequantized(QuantizedWeights const& w, int k, int n)
{
    return float(cutlass::half_t(float(w.at(k, n)) * float(w.scale[n])));
}

/// Reference product sum_k A[m][k] w[k][n] over rows k_begin .. k_end - 1,
/// accumulated in double.
inline std::vector<double> reference_product(std::vector<cutlass::half_t> const& a, int M, int lda,
    QuantizedWeights const& w, int k_begin, int k_end)
{
    std::vector<double> out(size_t(M) * w.N, 0.0);
    for (int m = 0; m < M; ++m)
    {
        for (int n = 0; n < w.N; ++n)
        {
            double sum = 0.0;
            for (int k = k_begin; k < k_end; ++k)
            {
                sum += double(float(a[size_t(m) * lda + k])) * double(dequantized(w, k, n));
            }
            out[size_t(m) * w.N + n] = sum;
        }
    }
    return out;
}

} // namespace gemm_blocks_test
