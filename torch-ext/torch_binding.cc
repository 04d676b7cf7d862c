// Operator registration (one library, one backend key per operator) and the empty Python module.
#define Py_LIMITED_API 0x030A0000
#include <Python.h>
#include "cutlass_kernels/fpA_intB_gemm_wrapper.h"
#include <torch/library.h>
TORCH_LIBRARY(_quantization_morvo_p4nzr8wq2dkvh, m)
{
    m.def("w8_a16_gemm(Tensor input, Tensor weight, Tensor scale) -> Tensor");
    m.impl("w8_a16_gemm", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda);
    m.def("w8_a16_gemm_(Tensor input, Tensor weight, Tensor scale, Tensor! output,int m, int n, int k) -> Tensor");
    m.impl("w8_a16_gemm_", c10::DispatchKey::CUDA, &w8_a16_gemm_forward_cuda_);
    m.def("preprocess_weights(Tensor origin_weight, bool is_int4) -> Tensor");
    m.impl("preprocess_weights", c10::DispatchKey::CPU, &preprocess_weights_cuda);
    m.def("quant_weights(Tensor origin_weight, ScalarType quant_type,bool return_unprocessed_quantized_tensor) -> "
          "Tensor[]");
    m.impl("quant_weights", c10::DispatchKey::CPU, &symmetric_quantize_last_axis_of_tensor);
    // The weight operators' results are never differentiable: autograd passes
    // them through untouched instead of marking them as lacking a gradient.
    m.impl("preprocess_weights", c10::DispatchKey::Autograd, torch::CppFunction::makeFallthrough());
    m.impl("quant_weights", c10::DispatchKey::Autograd, torch::CppFunction::makeFallthrough());
}

// The module has no functions and no state: importing it loads this file, whose
// initialisation registered the operators above.
PyMODINIT_FUNC PyInit__quantization_morvo_p4nzr8wq2dkvh()
{
    static PyModuleDef module = {
        PyModuleDef_HEAD_INIT,
        "_quantization_morvo_p4nzr8wq2dkvh", // m_name
        nullptr,                             // m_doc
        0,                                   // m_size
        nullptr,                             // m_methods
        nullptr,                             // m_slots
        nullptr,                             // m_traverse
        nullptr,                             // m_clear
        nullptr,                             // m_free
    };
    return PyModule_Create2(&module, 3);
}
