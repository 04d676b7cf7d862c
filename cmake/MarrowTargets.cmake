# Helpers for the library's source folders and its tests.

# marrow_add_folder_sources([TORCH <files...>] [TORCH_CUDA <files...>])
#   Adds every C++ and CUDA source of the calling folder to the library objects
#   (marrow_core), except the units that include torch headers: those named
#   after TORCH go to marrow_torch_ops (torch_cpu and c10), those named after
#   TORCH_CUDA to marrow_torch_cuda_ops (c10_cuda too).
function(marrow_add_folder_sources)
  cmake_parse_arguments(F "" "" "TORCH;TORCH_CUDA" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cu")
  foreach(_kind TORCH TORCH_CUDA)
    set(_units "")
    foreach(_f ${F_${_kind}})
      set(_path "${CMAKE_CURRENT_SOURCE_DIR}/${_f}")
      if(NOT EXISTS "${_path}")
        message(FATAL_ERROR "marrow_add_folder_sources: ${_path} does not exist")
      endif()
      list(REMOVE_ITEM _srcs "${_path}")
      list(APPEND _units "${_path}")
    endforeach()
    if(_units AND _kind STREQUAL "TORCH")
      target_sources(marrow_torch_ops PRIVATE ${_units})
    elseif(_units)
      target_sources(marrow_torch_cuda_ops PRIVATE ${_units})
    endif()
  endforeach()
  if(_srcs)
    target_sources(marrow_core PRIVATE ${_srcs})
  endif()
endfunction()

# The first configured architecture, used for the tests' own CUDA units (their
# device code is never the product, so one target is enough). With its PTX, so
# that their kernels run on every simulated device from that architecture up.
list(GET CMAKE_CUDA_ARCHITECTURES 0 MARROW_TEST_CUDA_ARCH)
string(REPLACE "-real" "" MARROW_TEST_CUDA_ARCH "${MARROW_TEST_CUDA_ARCH}")

# marrow_test(<name> SOURCES <files...> RUNTIME <sim|cuda> [LIBS <libs...>] [ENVIRONMENT <k=v...>])
#   An executable of GoogleTest tests linked with the library and either the
#   simulated device (sim) or the real CUDA runtime (cuda); each test case is
#   registered with CTest on its own.
function(marrow_test name)
  cmake_parse_arguments(T "" "RUNTIME" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_RUNTIME STREQUAL "sim")
    target_link_libraries(${name} PRIVATE marrow_sim simcuda)
  elseif(T_RUNTIME STREQUAL "cuda")
    target_link_libraries(${name} PRIVATE marrow_rt CUDA::cudart)
  else()
    message(FATAL_ERROR "marrow_test(${name}): RUNTIME must be sim or cuda")
  endif()
  target_link_libraries(${name} PRIVATE marrow_test_support GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${MARROW_CUDA_FLAGS}>)
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE CXX
    CUDA_ARCHITECTURES "${MARROW_TEST_CUDA_ARCH}"
    BUILD_RPATH "$<TARGET_FILE_DIR:marrow_sim>")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
endfunction()
