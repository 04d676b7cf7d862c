# Helpers for the library's source folders and its tests.

# Adds every C++ and CUDA source of the calling folder to the library objects.
function(marrow_add_folder_sources)
  file(GLOB _srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cu")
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
