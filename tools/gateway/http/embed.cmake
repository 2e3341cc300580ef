# Writes the bytes of INPUT into OUTPUT as the C++ array NAME and its size
# NAME##Size, so that the page is part of the executable:
#   cmake -DINPUT=page.html -DOUTPUT=page.cpp -DNAME=kStatusPage -P embed.cmake
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${content}")
file(WRITE "${OUTPUT}.tmp"
     "// Made from ${INPUT} by embed.cmake.\n#include <cstddef>\n\nnamespace tavro::gateway {\n\n"
     "extern const char ${NAME}[];\nextern const size_t ${NAME}Size;\n"
     "const char ${NAME}[] = \"${escaped}\";\nconst size_t ${NAME}Size = ${size};\n\n}  // namespace tavro::gateway\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
