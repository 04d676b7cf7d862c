#pragma once

// Composers of the entry-trace texts of the mixed-type GEMM runner and chain
// from the spelled names of an instance's template arguments
// (fpA_intB_gemm_trace.h supplies them). Plain C++: the texts are built out of line, once.

#include <string>

namespace marrowcore {
namespace mixed_gemm_detail {

// Extents of a GemmShape.
struct ShapeText
{
    int m, n, k;
};

// The three forms of dispatch_stages::dispatch.
enum class StagesForm
{
    Refusing,  // the primary template: a stage count without instances on arch
    TwoStage,  // Stages = 2 on every architecture
    Multistage // Sm80 with Stages > 2
};

// The members of CutlassFpAIntBGemmRunner that log their signature.
enum class RunnerMember
{
    Constructor,
    Destructor,
    Gemm,
    GemmBiasAct,
    RunGemm,       // a member template over EpilogueTag
    DispatchToArch // likewise
};

std::string launcher_signature_text(char const* t, char const* weight, char const* arch, char const* tag,
    ShapeText tile, ShapeText warp, int stages);
std::string dispatch_gemm_to_cutlass_signature_text(char const* t, char const* weight, char const* arch,
    char const* tag);
std::string dispatch_gemm_config_signature_text(char const* t, char const* weight, char const* arch,
    char const* tag, ShapeText tile, ShapeText warp);
std::string dispatch_stages_signature_text(StagesForm form, char const* t, char const* weight, char const* arch,
    char const* qualified_tag, ShapeText tile, ShapeText warp, int stages);
// `qualified_tag` is read by the member templates only.
std::string runner_signature_text(RunnerMember member, char const* t, char const* weight, char const* qualified_tag);

} // namespace mixed_gemm_detail
} // namespace marrowcore
