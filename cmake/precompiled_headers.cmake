# Precompiled headers. Most files of src/ and tests/ include the JSON library and a large part of
# the standard library, and most test files GoogleTest: parsing them again for every file was most
# of the compile time. Each set is compiled once per build folder and shared by the targets that
# name it. BREVANT_PCH=OFF builds without them: the set is included into every file of its
# targets, so only a build without it shows a file that uses a header it does not include.
option(BREVANT_PCH "Precompile the third-party and standard headers most files include" ON)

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
