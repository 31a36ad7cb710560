# vakri_component(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One folder is one component: every .cpp below it except *_test.cpp and
# main.cpp goes into a static library named after the folder, and every
# *_test.cpp into one GoogleTest binary <name>_test registered with CTest.
set(VAKRI_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Fuzzing build (clang only): every *_fuzz.cpp becomes a libFuzzer program
# in <build>/fuzz/, and all code is built with AddressSanitizer and
# UndefinedBehaviorSanitizer plus the coverage instrumentation libFuzzer
# steers by. Warnings stay warnings here: -Werror is enforced by the normal
# build, and another compiler's extra warnings must not stop fuzzing.
if(VAKRI_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VAKRI_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  list(APPEND VAKRI_WARNINGS -Wno-error)
  add_custom_target(vakri_fuzz)
endif()

if(VAKRI_SANITIZE)
  add_compile_options(-fsanitize=${VAKRI_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VAKRI_SANITIZE})
endif()

function(vakri_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE _all CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(_src "")
  set(_tests "")
  set(_fuzz "")
  foreach(f ${_all})
    get_filename_component(_n "${f}" NAME)
    if(_n MATCHES "_test\\.(cpp|cc)$")
      list(APPEND _tests "${f}")
    elseif(_n MATCHES "_fuzz\\.(cpp|cc)$")
      list(APPEND _fuzz "${f}")
    elseif(_n STREQUAL "main.cpp")
      # executables are declared by the folder itself
    else()
      list(APPEND _src "${f}")
    endif()
  endforeach()
  if(_src)
    add_library(${name} STATIC ${_src})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
    target_compile_options(${name} PRIVATE ${VAKRI_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # A component that has only headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(VAKRI_FUZZ)
    foreach(f ${_fuzz})
      get_filename_component(_t "${f}" NAME_WE)
      add_executable(${_t} "${f}")
      target_compile_options(${_t} PRIVATE ${VAKRI_WARNINGS})
      target_link_libraries(${_t} PRIVATE ${name} ${ARG_TEST_DEPS})
      target_link_options(${_t} PRIVATE -fsanitize=fuzzer)
      set_target_properties(${_t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz")
      add_dependencies(vakri_fuzz ${_t})
    endforeach()
  endif()
  if(VAKRI_BUILD_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_compile_options(${name}_test PRIVATE ${VAKRI_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "VAKRI_TESTDATA=${VAKRI_TESTDATA_DIR};VAKRI_BINARY=${VAKRI_BINARY};VAKRI_SOURCE_DIR=${PROJECT_SOURCE_DIR};VAKRI_BUILD_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 600)
  endif()
endfunction()
