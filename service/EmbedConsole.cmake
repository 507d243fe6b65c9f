# Writes a C++ source that holds every file of the console folder as bytes, for uConsole.cpp.
# Run as: cmake -DROOT=<console folder> -DOUT=<file.cpp> -P EmbedConsole.cmake
# The output is only replaced when it changed, so an unchanged console rebuilds nothing.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.html" "${ROOT}/*.css" "${ROOT}/*.js"
     "${ROOT}/*.svg" "${ROOT}/*.png" "${ROOT}/*.ico")
list(SORT files)

set(text "// Generated from the console folder by EmbedConsole.cmake; do not edit.\n")
string(APPEND text "#include \"uConsole.h\"\n\nnamespace ordalis {\nnamespace {\n")
set(table "")
string(REPEAT "0x..," 20 row)  # 20 bytes a line
set(n 0)
foreach(f IN LISTS files)
  file(READ "${ROOT}/${f}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR size "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
  # The extra 0 keeps an empty file a valid array.
  string(APPEND text "const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND table "    {\"${f}\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
if(n EQUAL 0)
  message(FATAL_ERROR "no console files under ${ROOT}")
endif()
string(APPEND text "}  // namespace\n\nconst TConsoleFile kConsoleFiles[] = {\n${table}};\n")
string(APPEND text "const std::size_t kConsoleFileCount = ${n};\n\n}  // namespace ordalis\n")

file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
