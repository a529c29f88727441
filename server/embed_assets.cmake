# Writes OUT, a header with the served page, its style and script as string
# literals, so that the installed program needs no data files.
# Usage: cmake -DOUT=... -DHTML=... -DCSS=... -DJS=... -P embed_assets.cmake
function(literal name path result)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # One source line per 32 bytes (128 characters of escapes).
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))" "\\1\"\n    \"" escaped "${escaped}")
    set(${result} "inline constexpr std::string_view ${name} =\n    \"${escaped}\";\n" PARENT_SCOPE)
endfunction()

literal(kServerHtml ${HTML} h)
literal(kServerCss ${CSS} c)
literal(kServerJs ${JS} j)
set(text "// Generated from server/ by embed_assets.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ampgain::server {\n\n${h}\n${c}\n${j}\n}  // namespace ampgain::server\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
