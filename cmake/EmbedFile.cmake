# Writes one file's bytes as a C++ array: cmake -DINPUT=… -DOUTPUT=… -DSYMBOL=… [-DLABEL=…] -P EmbedFile.cmake
# LABEL names the input in the generated file's first line (the input's path
# from the repository root, so the file is alike in every clone).
if(NOT DEFINED LABEL)
  set(LABEL "${INPUT}")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
if(size EQUAL 0)
  set(body "0")
else()
  # Sixteen bytes a line keeps the generated file readable in a debugger.
  string(REGEX REPLACE "(................................)" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${LABEL}; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char ${SYMBOL}[] = {\n${body}\n};\n"
  "extern const std::size_t ${SYMBOL}_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
