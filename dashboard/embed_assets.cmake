# Writes OUT, a header with the page's template, style and script as string
# literals, so that the installed program needs no data files.
# Usage: cmake -DOUT=... -DTEMPLATE=... -DCSS=... -DJS=... -P embed_assets.cmake
function(literal name path result)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    # One source line per 32 bytes (128 characters of escapes).
    string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f])(\\\\x[0-9a-f][0-9a-f]))" "\\1\"\n    \"" escaped "${escaped}")
    set(${result} "inline constexpr std::string_view ${name} =\n    \"${escaped}\";\n" PARENT_SCOPE)
endfunction()

literal(kDashboardTemplate ${TEMPLATE} t)
literal(kDashboardCss ${CSS} c)
literal(kDashboardJs ${JS} j)
set(text "// Generated from dashboard/ by embed_assets.cmake; do not edit.\n#pragma once\n\n#include <string_view>\n\nnamespace ampgain::dashboard {\n\n${t}\n${c}\n${j}\n}  // namespace ampgain::dashboard\n")
file(WRITE ${OUT}.tmp "${text}")
file(RENAME ${OUT}.tmp ${OUT})
