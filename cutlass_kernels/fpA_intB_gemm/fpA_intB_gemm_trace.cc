// Composition of the entry-trace texts of the mixed-type GEMM runner and chain.

#include "cutlass_kernels/fpA_intB_gemm/fpA_intB_gemm_trace_text.h"

#include <initializer_list>

namespace marrowcore {
namespace mixed_gemm_detail {
namespace {

// Spells a shape as its template type: extents 128, 128 and 32 give "cutlass::gemm::GemmShape<128,
// 128, 32>".
std::string shape_name(ShapeText s)
{
    return "cutlass::gemm::GemmShape<" + std::to_string(s.m) + ", " + std::to_string(s.n) + ", "
        + std::to_string(s.k) + ">";
}

// " [with a; b; ...; size_t = long unsigned int; cudaStream_t = CUstream_st*]"
std::string with_arguments(std::initializer_list<std::string> items)
{
    // The leading space separates the bracket from the parameter list that callers put directly
    // before it.
    std::string text = " [with ";
    for (std::string const& item : items)
    {
        // Every item is followed by a separator, since the two fixed alias entries always come
        // after the last one.
        text += item + "; ";
    }
    return text + "size_t = long unsigned int; cudaStream_t = CUstream_st*]";
}

// The parameter list with the configuration before the workspace (launcher,
// dispatch_gemm_config, dispatch_stages), the configuration spelled as given.
std::string config_first_parameters(char const* config_type)
{
    // The first literal is wrapped in std::string because two character pointers cannot be added.
    // The four ints stand for m, n, k and the bias stride.
    return std::string("(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, ") + config_type
        + ", char*, size_t, cudaStream_t, int*)";
}

// Joins a name and its value, so "T" and "cutlass::half_t" become "T = cutlass::half_t". The value
// must not be null, as it is appended as a C string.
std::string item(char const* name, char const* value)
{
    return std::string(name) + " = " + value;
}

} // namespace

// Lists tile, warp and stage count after the four type arguments. The configuration type is
// written without its namespace here, unlike in the stage dispatch text.
std::string launcher_signature_text(char const* t, char const* weight, char const* arch, char const* tag,
    ShapeText tile, ShapeText warp, int stages)
{
    return "void marrowcore::generic_mixed_gemm_kernelLauncher" + config_first_parameters("CutlassGemmConfig")
        + with_arguments({item("T", t), item("WeightType", weight), item("arch", arch), item("EpilogueTag", tag),
            "ThreadblockShape = " + shape_name(tile), "WarpShape = " + shape_name(warp),
            "int Stages = " + std::to_string(stages)});
}

std::string dispatch_gemm_to_cutlass_signature_text(char const* t, char const* weight, char const* arch,
    char const* tag)
{
    // The configuration follows the workspace size in this signature, so config_first_parameters
    // cannot supply the list and it is written out in full.
    return std::string("void marrowcore::dispatch_gemm_to_cutlass(const T*, const WeightType*, const T*, const T*, "
                       "T*, int, int, int, int, char*, size_t, CutlassGemmConfig, cudaStream_t, int*)")
        + with_arguments({item("T", t), item("WeightType", weight), item("arch", arch), item("EpilogueTag", tag)});
}

// Same layout as the launcher text but with no stage entry, because the stage count is not yet a
// template argument at this level.
std::string dispatch_gemm_config_signature_text(char const* t, char const* weight, char const* arch,
    char const* tag, ShapeText tile, ShapeText warp)
{
    return "void marrowcore::dispatch_gemm_config" + config_first_parameters("CutlassGemmConfig")
        + with_arguments({item("T", t), item("WeightType", weight), item("arch", arch), item("EpilogueTag", tag),
            "ThreadblockShape = " + shape_name(tile), "WarpShape = " + shape_name(warp)});
}

// The form decides both how the specialisation's argument list is spelled and which entries appear
// in the bracket. An argument fixed by a specialisation is left out of the bracket.
std::string dispatch_stages_signature_text(StagesForm form, char const* t, char const* weight, char const* arch,
    char const* qualified_tag, ShapeText tile, ShapeText warp, int stages)
{
    // These pieces are shared by all three forms; only the text between head and parameters and
    // the choice of entries vary.
    std::string const head = "static void marrowcore::dispatch_stages";
    std::string const parameters = "::dispatch" + config_first_parameters("marrowcore::CutlassGemmConfig");
    std::string const tile_item = "ThreadblockShape = " + shape_name(tile);
    std::string const warp_item = "WarpShape = " + shape_name(warp);
    std::string const stages_item = "int Stages = " + std::to_string(stages);
    switch (form)
    {
    // The primary template fixes nothing, so every argument is listed, including the defaulted
    // Enable.
    case StagesForm::Refusing:
        return head + "<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, Stages, Enable>" + parameters
            + with_arguments({item("T", t), item("WeightType", weight), item("arch", arch),
                item("EpilogueTag", qualified_tag), tile_item, warp_item, stages_item, "Enable = void"});
    // The 2 is part of the specialisation's own spelling, so the stages argument is not printed in
    // this form.
    case StagesForm::TwoStage:
        return head + "<T, WeightType, arch, EpilogueTag, ThreadblockShape, WarpShape, 2, void>" + parameters
            + with_arguments({item("T", t), item("WeightType", weight), item("arch", arch),
                item("EpilogueTag", qualified_tag), tile_item, warp_item});
    // Serves StagesForm::Multistage, and as the default label it also gives every path a return
    // value. The arch argument is not read here.
    default:
        // The architecture is fixed by the specialisation: no arch item.
        return head
            + "<T, WeightType, cutlass::arch::Sm80, EpilogueTag, ThreadblockShape, WarpShape, Stages, typename "
              "std::enable_if<(Stages > 2)>::type>"
            + parameters
            + with_arguments({item("T", t), item("WeightType", weight), item("EpilogueTag", qualified_tag), tile_item,
                warp_item, stages_item});
    }
}

// The tag may be null for the first four members, which never touch it. RunGemm and DispatchToArch
// append it to a string, so they need a real name.
std::string runner_signature_text(RunnerMember member, char const* t, char const* weight, char const* qualified_tag)
{
    std::string const member_of = "marrowcore::CutlassFpAIntBGemmRunner<T, WeightType>::";
    std::string const type = item("T", t);
    std::string const weight_type = item("WeightType", weight);
    switch (member)
    {
    // Constructor and destructor close the bracket themselves: with_arguments would add the size_t
    // and cudaStream_t entries, and neither signature has such parameters.
    case RunnerMember::Constructor:
        return member_of + "CutlassFpAIntBGemmRunner() [with " + type + "; " + weight_type + "]";
    case RunnerMember::Destructor:
        return member_of + "~CutlassFpAIntBGemmRunner() [with " + type + "; " + weight_type + "]";
    case RunnerMember::Gemm:
        return "void " + member_of
            + "gemm(const T*, const WeightType*, const T*, T*, int, int, int, char*, size_t, cudaStream_t)"
            + with_arguments({type, weight_type});
    case RunnerMember::GemmBiasAct:
        return "void " + member_of
            + "gemm_bias_act(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, "
              "marrowcore::ActivationType, char*, size_t, cudaStream_t)"
            + with_arguments({type, weight_type});
    // For member templates the function's own argument, EpilogueTag, is listed before the T and
    // WeightType of the class.
    case RunnerMember::RunGemm:
        return "void " + member_of
            + "run_gemm(const T*, const WeightType*, const T*, const T*, T*, int, int, int, int, char*, size_t, "
              "cudaStream_t)"
            + with_arguments({item("EpilogueTag", qualified_tag), type, weight_type});
    // Handles DispatchToArch. Its parameter order matches config_first_parameters, with the
    // configuration type written with its namespace.
    default:
        return "void " + member_of + "dispatch_to_arch" + config_first_parameters("marrowcore::CutlassGemmConfig")
            + with_arguments({item("EpilogueTag", qualified_tag), type, weight_type});
    }
}

} // namespace mixed_gemm_detail
} // namespace marrowcore
