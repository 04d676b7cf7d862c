# Locates the toolchain pieces the build needs: the CUDA toolkit, the Python
# environment made by tools/setup.sh, torch (through torch.utils.cmake_prefix_path)
# and the CUTLASS headers of the nvidia-cutlass package.

find_package(CUDAToolkit REQUIRED)
# The CUDA C++ standard library that CUTLASS's headers include: nvcc finds it
# itself, host C++ units that include CUTLASS types need its folder.
find_path(MARROW_CCCL_INCLUDE cuda/std/utility HINTS ${CUDAToolkit_INCLUDE_DIRS} PATH_SUFFIXES cccl NO_DEFAULT_PATH)
if(NOT MARROW_CCCL_INCLUDE)
  message(FATAL_ERROR "cuda/std/utility (CCCL) was not found under ${CUDAToolkit_INCLUDE_DIRS}")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)

function(marrow_python_query out code what)
  execute_process(COMMAND "${Python3_EXECUTABLE}" -c "${code}"
    OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "${what} not found with ${Python3_EXECUTABLE}. "
      "Run tools/setup.sh (it installs the Python dependencies into .venv).\n${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# CUTLASS: header-only, from the nvidia-cutlass wheel.
marrow_python_query(_cutlass_pkg
  "import cutlass_library, os; print(os.path.dirname(cutlass_library.__file__))"
  "The nvidia-cutlass package (CUTLASS headers)")
set(MARROW_CUTLASS_INCLUDE "${_cutlass_pkg}/source/include" CACHE PATH "CUTLASS include folder" FORCE)
foreach(h cutlass/cutlass.h cutlass/gemm/device/gemm_universal_base.h cutlass/numeric_conversion.h cute/tensor.hpp)
  if(NOT EXISTS "${MARROW_CUTLASS_INCLUDE}/${h}")
    message(FATAL_ERROR "CUTLASS header ${h} is missing under ${MARROW_CUTLASS_INCLUDE}: "
      "reinstall nvidia-cutlass==4.2.0.0 (tools/setup.sh).")
  endif()
endforeach()
message(STATUS "CUTLASS headers: ${MARROW_CUTLASS_INCLUDE}")

# torch: its CMake package, found through the prefix path the wheel reports.
marrow_python_query(_torch_prefix "import torch.utils; print(torch.utils.cmake_prefix_path)"
  "The torch package")
marrow_python_query(_torch_version "import torch; print(torch.__version__ + ' cuda ' + str(torch.version.cuda))"
  "The torch package")
list(APPEND CMAKE_PREFIX_PATH "${_torch_prefix}")
# torch's package rewrites the global CUDA flags and architectures for its own
# extension builds; keep ours.
set(_saved_cuda_flags "${CMAKE_CUDA_FLAGS}")
set(_saved_cuda_archs "${CMAKE_CUDA_ARCHITECTURES}")
find_package(Torch QUIET CONFIG)
set(CMAKE_CUDA_FLAGS "${_saved_cuda_flags}")
set(CMAKE_CUDA_ARCHITECTURES "${_saved_cuda_archs}")
if(NOT Torch_FOUND)
  message(FATAL_ERROR "torch's CMake package was not found under ${_torch_prefix}: "
    "reinstall torch (tools/setup.sh).")
endif()
message(STATUS "torch ${_torch_version}: ${_torch_prefix}")

# What the units that include torch headers compile and link with: torch's ABI
# setting (TORCH_CXX_FLAGS is empty in recent releases, so the ABI is asked of
# torch itself, as its extension builder does), torch_cpu and c10, and c10_cuda
# for the units that use torch's CUDA device guard and streams.
marrow_python_query(_torch_cxx11_abi "import torch; print(int(torch._C._GLIBCXX_USE_CXX11_ABI))" "The torch package")
set(MARROW_TORCH_CXX_FLAGS ${TORCH_CXX_FLAGS} -D_GLIBCXX_USE_CXX11_ABI=${_torch_cxx11_abi})
foreach(_lib torch_cpu c10 c10_cuda)
  find_library(MARROW_${_lib}_LIBRARY ${_lib} PATHS "${TORCH_INSTALL_PREFIX}/lib" NO_DEFAULT_PATH)
  if(NOT MARROW_${_lib}_LIBRARY)
    message(FATAL_ERROR "lib${_lib}.so is missing under ${TORCH_INSTALL_PREFIX}/lib: reinstall torch (tools/setup.sh).")
  endif()
endforeach()

# nvcc flags shared by every CUDA unit of the library.
set(MARROW_CUDA_FLAGS --expt-relaxed-constexpr --expt-extended-lambda -Xcudafe=--diag_suppress=esa_on_defaulted_function_ignored)
