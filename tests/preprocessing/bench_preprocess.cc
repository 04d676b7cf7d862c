// Single-thread benchmark of the weight quantizer and its layout preprocessing:
// a 4096 x 4096 half-precision weight quantized to Int8 and to PackedInt4 for
// SM 8.0, beside a plain memcpy of the weight's bytes in the same run.
//
//   bench_preprocess [--rows K] [--cols N] [--reps R] [--sm S]
//
// The quantizer asks the current device for its compute capability; the
// simulated device answers (no GPU or driver needed).

#include "cutlass_kernels/cutlass_preprocessors.h"

#include "simcuda.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Median of `reps` timed runs, after one untimed warm-up run.
template <typename F>
double median_seconds(int reps, F&& f)
{
    f();
    std::vector<double> t;
    for (int i = 0; i < reps; ++i)
    {
        auto const start = Clock::now();
        f();
        t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

void report(const char* what, double seconds, size_t bytes, double memcpy_seconds)
{
    std::printf("%-34s %9.3f ms  %7.2f GB/s  %5.2fx memcpy\n", what, seconds * 1e3, bytes / seconds / 1e9,
        seconds / memcpy_seconds);
}

} // namespace

int main(int argc, char** argv)
{
    size_t rows = 4096;
    size_t cols = 4096;
    int reps = 15;
    int sm_version = 80;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        std::string const flag = argv[i];
        long const value = std::strtol(argv[i + 1], nullptr, 10);
        if (flag == "--rows")
            rows = static_cast<size_t>(value);
        else if (flag == "--cols")
            cols = static_cast<size_t>(value);
        else if (flag == "--reps")
            reps = static_cast<int>(value);
        else if (flag == "--sm")
            sm_version = static_cast<int>(value);
        else
        {
            std::fprintf(stderr, "usage: %s [--rows K] [--cols N] [--reps R] [--sm S]\n", argv[0]);
            return 2;
        }
    }

    simcuda::SimulatedDevice device = simcuda::architecture(80);
    device.major = sm_version / 10;
    device.minor = sm_version % 10;
    simcuda::set_devices({device});

    size_t const elts = rows * cols;
    size_t const weight_bytes = elts * sizeof(__half);
    std::vector<__half> weights(elts);
    std::mt19937 rng(1234);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    for (auto& w : weights)
        w = __float2half_rn(dist(rng));

    std::vector<__half> scales(cols);
    std::vector<int8_t> processed(elts);
    std::vector<int8_t> unprocessed(elts);
    std::vector<__half> copy(elts);

    std::printf("weight %zu x %zu fp16 (%.1f MiB), SM %d, one thread, median of %d runs\n", rows, cols,
        weight_bytes / 1048576.0, sm_version, reps);
    double const t_memcpy
        = median_seconds(reps, [&] { std::memcpy(copy.data(), weights.data(), weight_bytes); });
    report("memcpy of the fp16 weight", t_memcpy, weight_bytes, t_memcpy);

    std::vector<size_t> const shape{rows, cols};
    for (auto quant : {marrowcore::QuantType::Int8, marrowcore::QuantType::PackedInt4})
    {
        char const* name = quant == marrowcore::QuantType::Int8 ? "int8" : "int4";
        double const t_all = median_seconds(reps, [&] {
            marrowcore::symmetric_quantize<__half, __half>(
                processed.data(), unprocessed.data(), scales.data(), weights.data(), shape, quant);
        });
        double const t_pre = median_seconds(reps, [&] {
            marrowcore::preprocess_weights_for_mixed_gemm(
                processed.data(), unprocessed.data(), shape, quant, sm_version);
        });
        std::string label = std::string("quantize+preprocess ") + name;
        report(label.c_str(), t_all, weight_bytes, t_memcpy);
        label = std::string("  of which preprocess ") + name;
        report(label.c_str(), t_pre, weight_bytes, t_memcpy);
    }
    return 0;
}
