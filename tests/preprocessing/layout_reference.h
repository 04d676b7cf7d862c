#pragma once

// Test-side model of the preprocessed weight layout, written from its index
// formulas alone: where element (k, n) of a K x N matrix lies, and how a
// buffer is read back into signed values.

#include "cutlass_kernels/cutlass_preprocessors.h"
#include "support/failure_text.h"
#include "support/weight_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace layout_reference {

using marrowcore::QuantType;

using weight_layout::element_index;
using weight_layout::is_turing_to_ada;

// Stored (biased) element i of a buffer.
inline unsigned stored_at(const std::vector<int8_t>& buf, size_t i, QuantType quant)
{
    return weight_layout::stored_at(reinterpret_cast<const uint8_t*>(buf.data()), i, quant);
}

// Signed value of element (k, n) in a preprocessed buffer.
inline int decode(const std::vector<int8_t>& buf, size_t k, size_t n, size_t K, size_t N, QuantType quant, int sm)
{
    return weight_layout::signed_value(stored_at(buf, element_index(k, n, K, N, quant, sm), quant), quant);
}

inline size_t byte_count(size_t K, size_t N, QuantType quant)
{
    return quant == QuantType::Int8 ? K * N : K * N / 2;
}

// Row-major quantized input holding q(k, n) (even element in the low nibble).
inline std::vector<int8_t> pack_row_major(const std::vector<int>& q, QuantType quant)
{
    if (quant == QuantType::Int8)
    {
        return std::vector<int8_t>(q.begin(), q.end());
    }
    std::vector<int8_t> out(q.size() / 2);
    for (size_t i = 0; i + 1 < q.size(); i += 2)
    {
        out[i / 2] = static_cast<int8_t>((q[i] & 0xF) | ((q[i + 1] & 0xF) << 4));
    }
    return out;
}

inline std::vector<int> random_values(size_t count, QuantType quant, std::mt19937& rng)
{
    std::uniform_int_distribution<int> dist(quant == QuantType::Int8 ? -128 : -8, quant == QuantType::Int8 ? 127 : 7);
    std::vector<int> q(count);
    for (auto& v : q)
    {
        v = dist(rng);
    }
    return q;
}

// The failure report of the library for a detail text, a file (by suffix) and a line.
inline ::testing::Matcher<std::string> report(const std::string& detail, const std::string& file_suffix, int line)
{
    using ::testing::AllOf;
    using ::testing::EndsWith;
    using ::testing::StartsWith;
    return AllOf(StartsWith("[MC][ERROR] " + detail + " Assertion fail: "),
        EndsWith(file_suffix + ":" + std::to_string(line) + " \n"));
}

inline ::testing::Matcher<std::string> preprocessor_report(const std::string& detail, int line)
{
    return report(detail, "cutlass_kernels/cutlass_preprocessors.cc", line);
}

// The text a call throws, matched against the reports above (a call that
// returns gives "<no exception>", which no report matches).
using marrow_test::failure_text;

} // namespace layout_reference
