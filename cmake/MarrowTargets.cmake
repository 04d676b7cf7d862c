# Helpers for the library's source folders and its tests.

# marrow_add_folder_sources([TORCH <files...>] [TORCH_CUDA <files...>] [EXCLUDE <files...>])
#   Adds every C++ and CUDA source of the calling folder to the library objects
#   (marrow_core), except the units that include torch headers: those named
#   after TORCH go to marrow_torch_ops (torch_cpu and c10), those named after
#   TORCH_CUDA to marrow_torch_cuda_ops (c10_cuda too). The units named after
#   EXCLUDE are left out (the folder builds them otherwise).
function(marrow_add_folder_sources)
  cmake_parse_arguments(F "" "" "TORCH;TORCH_CUDA;EXCLUDE" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cu")
  foreach(_kind TORCH TORCH_CUDA EXCLUDE)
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
    elseif(_units AND _kind STREQUAL "TORCH_CUDA")
      target_sources(marrow_torch_cuda_ops PRIVATE ${_units})
    endif()
  endforeach()
  if(_srcs)
    target_sources(marrow_core PRIVATE ${_srcs})
  endif()
endfunction()

# marrow_add_ampere_ptx_sources(<name> <files...>)
#   Library units whose kernels have working bodies only on compute capability
#   8.0 to 8.9 (the Sm80 tag; every other image holds empty bodies). Their
#   sm_80, sm_86 and sm_89 machine code is assembled from one compute_80 PTX:
#   the instructions are the same as from three separate PTX generations, which
#   are most of such a unit's compile time. Every other configured target gets
#   its machine code as usual; no PTX is embedded. The objects are compiled with
#   marrow_core's flags and linked into every shared library and module that
#   links marrow_core.
function(marrow_add_ampere_ptx_sources name)
  set(_gencode "")
  set(_ampere "")
  foreach(_arch ${CMAKE_CUDA_ARCHITECTURES})
    string(REGEX MATCH "^[0-9]+" _n "${_arch}")
    if(_arch MATCHES "-real$" AND _n GREATER_EQUAL 80 AND _n LESS 90)
      list(APPEND _ampere "sm_${_n}")
    elseif(_arch MATCHES "-real$")
      list(APPEND _gencode "--generate-code=arch=compute_${_n},code=[sm_${_n}]")
    elseif(_arch MATCHES "-virtual$")
      list(APPEND _gencode "--generate-code=arch=compute_${_n},code=[compute_${_n}]")
    else()
      list(APPEND _gencode "--generate-code=arch=compute_${_n},code=[compute_${_n},sm_${_n}]")
    endif()
  endforeach()
  if(_ampere)
    list(JOIN _ampere "," _codes)
    list(APPEND _gencode "--generate-code=arch=compute_80,code=[${_codes}]")
  endif()

  add_library(${name} OBJECT ${ARGN})
  set_target_properties(${name} PROPERTIES CUDA_ARCHITECTURES OFF)
  # marrow_core's include folders and flags (its objects are not taken: see below)
  target_link_libraries(${name} PRIVATE marrow_core)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${_gencode}>)
  # Executables that link a library built from marrow_core get the objects
  # through it, not a second time.
  set(_linked_library "$<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:TYPE>,MODULE_LIBRARY>>")
  target_sources(marrow_core INTERFACE "$<${_linked_library}:$<TARGET_OBJECTS:${name}>>")
endfunction()

# The first configured architecture, used for the tests' own CUDA units (their
# device code is never the product, so one target is enough). With its PTX, so
# that their kernels run on every simulated device from that architecture up.
list(GET CMAKE_CUDA_ARCHITECTURES 0 MARROW_TEST_CUDA_ARCH)
string(REPLACE "-real" "" MARROW_TEST_CUDA_ARCH "${MARROW_TEST_CUDA_ARCH}")

# marrow_test(<name> SOURCES <files...> RUNTIME <sim|cuda> [LIBS <libs...>] [ENVIRONMENT <k=v...>]
#             [THREAD_SANITIZER] [LARGE <gtest filter>] [LABEL <label>])
#   An executable of GoogleTest tests linked with the library and either the
#   simulated device (sim) or the real CUDA runtime (cuda); each test case is
#   registered with CTest on its own. THREAD_SANITIZER builds the host code of
#   the executable's own sources with ThreadSanitizer (the library objects stay
#   as they are) and names its CTest cases "tsan." followed by the test's name;
#   a case fails on the first report. The cases LARGE selects take gigabytes of
#   memory: they hold the resource lock large_memory, so that CTest never runs
#   two of them at once, and carry the label `large`. LABEL gives every case
#   of an executable without LARGE cases one label.
function(marrow_test name)
  cmake_parse_arguments(T "THREAD_SANITIZER" "RUNTIME;LARGE;LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  set(_label "")
  if(T_LABEL)
    if(T_LARGE)
      message(FATAL_ERROR "marrow_test(${name}): LABEL and LARGE together")
    endif()
    set(_label LABELS ${T_LABEL})
  endif()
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
  set(_prefix "")
  if(T_THREAD_SANITIZER)
    # Line tables, so that a report names the source lines of both accesses.
    target_compile_options(${name} PRIVATE
      "$<$<COMPILE_LANGUAGE:CUDA>:-Xcompiler=-fsanitize=thread,-g1>" "$<$<COMPILE_LANGUAGE:CXX>:-fsanitize=thread;-g1>")
    target_link_options(${name} PRIVATE -fsanitize=thread)
    set(_prefix "tsan.")
    list(APPEND T_ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66")
  endif()
  if(T_LARGE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${_prefix}" TEST_FILTER "-${T_LARGE}"
      PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${_prefix}" TEST_FILTER "${T_LARGE}"
      PROPERTIES RESOURCE_LOCK large_memory LABELS large ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${_prefix}"
      PROPERTIES ${_label} ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# marrow_gpu_test(<name> SOURCES <files...> [OBJECTS <objects...>] [LIBS <libs...>]
#                 [EMULATION <files...>] [EMULATE <sm> <gtest filter> [<sm> <gtest filter>...]])
#   Tests that need a real GPU, compiled once (SOURCES; OBJECTS are linked as
#   they are) and linked twice: <name> against
#   the real CUDA runtime (its tests skip without a GPU), and <name>_emulated
#   against the simulated device in emulation mode (marrow_emulation and the
#   EMULATION sources), whose kernels run as host emulations. The emulated
#   executable's cases run once per architecture given whose images the build
#   has, on a simulated device of it (SIMCUDA_DEVICE), those its filter selects,
#   each registered as emulated.sm<NN>.<case> with the label `emulated`.
function(marrow_gpu_test name)
  cmake_parse_arguments(T "" "" "SOURCES;OBJECTS;LIBS;EMULATION;EMULATE" ${ARGN})
  add_library(${name}_objects OBJECT ${T_SOURCES})
  target_link_libraries(${name}_objects PRIVATE marrow_core marrow_test_support GTest::gtest GTest::gmock ${T_LIBS})
  target_compile_options(${name}_objects PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${MARROW_CUDA_FLAGS}>)
  set_target_properties(${name}_objects PROPERTIES CUDA_ARCHITECTURES "${MARROW_TEST_CUDA_ARCH}")
  marrow_test(${name} SOURCES $<TARGET_OBJECTS:${name}_objects> ${T_OBJECTS} RUNTIME cuda LIBS ${T_LIBS})
  marrow_emulated_test(${name}_emulated SOURCES $<TARGET_OBJECTS:${name}_objects> ${T_OBJECTS} ${T_EMULATION}
    LIBS marrow_sim ${T_LIBS} EMULATE ${T_EMULATE})
endfunction()

# marrow_emulated_test(<name> SOURCES <files...> [LIBS <libs...>] EMULATE <sm> <filter> ...)
#   The emulated executable of marrow_gpu_test, for executables that choose
#   their library objects themselves (LIBS: what stands for the library).
function(marrow_emulated_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;EMULATE" ${ARGN})
  add_executable(${name} ${T_SOURCES} $<TARGET_OBJECTS:marrow_emulation>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} marrow_emulation simcuda marrow_test_support GTest::gtest
    GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:marrow_core,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CUDA>:${MARROW_CUDA_FLAGS}>)
  set_target_properties(${name} PROPERTIES
    LINKER_LANGUAGE CXX
    CUDA_ARCHITECTURES "${MARROW_TEST_CUDA_ARCH}"
    BUILD_RPATH "$<TARGET_FILE_DIR:marrow_sim>")
  set(_built "")
  foreach(_arch ${CMAKE_CUDA_ARCHITECTURES})
    string(REGEX MATCH "^[0-9]+" _n "${_arch}")
    list(APPEND _built "${_n}")
  endforeach()
  list(LENGTH T_EMULATE _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET T_EMULATE ${_i} _sm)
    list(GET T_EMULATE ${_j} _filter)
    if(_sm IN_LIST _built)
      gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "emulated.sm${_sm}." TEST_FILTER "${_filter}"
        PROPERTIES LABELS emulated ENVIRONMENT "SIMCUDA_DEVICE=${_sm}")
    endif()
  endforeach()
endfunction()
