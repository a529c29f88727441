# Writes OUT, a header with a page's files (template or HTML, style, script)
# as string literals, so that the installed program needs no data files.
# Usage: cmake -DOUT=... -DNAMESPACE=ampgain::x -DFROM=x/
#              -DASSETS=kName=file,kOther=file -P embed_assets.cmake
function(literal name path result)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # One source line per 32 bytes (128 characters of escapes).
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))" "\\1\"\n    \"" escaped "${escaped}")
    set(${result} "inline constexpr std::string_view ${name} =\n    \"${escaped}\";\n" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" assets "${ASSETS}")
set(literals "")
foreach(asset ${assets})
    string(REGEX MATCH "^([A-Za-z0-9_]+)=(.+)$" _ "${asset}")
    literal(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} one)
    string(APPEND literals "${one}\n")
endforeach()
set(text "// Generated from ${FROM} by embed_assets.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\n${literals}}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
