# Writes a C++ source that holds a PEM bundle of root certificates as one byte array.
#   cmake -DBUNDLE=<pem file> -DOUTPUT=<source file> -P embed_roots.cmake
file(READ "${BUNDLE}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.part" "// Generated from ${BUNDLE}; do not edit.\n#include <string_view>\n\nnamespace brevant::http {\nnamespace {\nconst char kRoots[] = {\n${bytes}};\n}  // namespace\n\nstd::string_view builtin_root_certificates() {\n  return std::string_view(kRoots, sizeof kRoots);\n}\n\n}  // namespace brevant::http\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
