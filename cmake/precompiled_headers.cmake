# Precompiled headers. Most files of src/ and tests/ include the JSON library and a large part of
# the standard library, and most test files GoogleTest. Each set is compiled once per build folder
# and shared by the targets that name it. With clang (the fuzz build) that halves the library's
# compile time. With g++ 12 it gains nothing: loading the 115 MB set costs each file about what
# parsing the headers saves in the files that include the JSON library, and more than the small
# files take without it; so g++ builds go without by default. The set is included into every file
# of its targets: build once without it (BREVANT_PCH=OFF, the g++ default) to see a file that uses
# a header it does not include.
set(BREVANT_PCH_DEFAULT OFF)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(BREVANT_PCH_DEFAULT ON)
endif()
option(BREVANT_PCH "Precompile the third-party and standard headers most files include"
       ${BREVANT_PCH_DEFAULT})

# The library's set: the headers that more than half of src/ includes, directly or not.
set(BREVANT_PCH_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <sstream>
  <string> <string_view> <unordered_map> <utility> <variant> <vector>)
# The test programs' set: the library's and GoogleTest (gmock is left out: one file uses it).
set(BREVANT_TEST_PCH_HEADERS ${BREVANT_PCH_HEADERS} <gtest/gtest.h>)

# brevant_precompile(TARGET HEADER...): TARGET compiles the headers once and includes them first in
# each of its files.
function(brevant_precompile target)
  if(BREVANT_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# brevant_reuse_precompiled(FROM TARGET...): each TARGET uses FROM's compiled set (their compile
# options must be FROM's: same flavour, same sanitizers).
function(brevant_reuse_precompiled from)
  if(BREVANT_PCH)
    foreach(target IN LISTS ARGN)
      target_precompile_headers(${target} REUSE_FROM ${from})
    endforeach()
  endif()
endfunction()
