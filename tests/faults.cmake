# Whole-process fault tests: a library preloaded into ampgain.exe to make
# chosen system calls fail, built without sanitizers so that it can be
# preloaded into either build of the tool.
add_library(ampgain_fault_shim SHARED ${CMAKE_CURRENT_LIST_DIR}/fault_shim.cpp)
target_link_libraries(ampgain_fault_shim PRIVATE ampgain_warnings ${CMAKE_DL_LIBS})
foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ampgain_fault_shim ${property})
    if(options)
        list(FILTER options EXCLUDE REGEX "^-f(no-)?sanitize")
        set_target_properties(ampgain_fault_shim PROPERTIES ${property} "${options}")
    endif()
endforeach()

add_dependencies(ampgain_tests ampgain_fault_shim)
target_compile_definitions(ampgain_tests PRIVATE
    AMPGAIN_FAULT_SHIM="$<TARGET_FILE:ampgain_fault_shim>"
    AMPGAIN_REGRESSION_DIR="${CMAKE_CURRENT_LIST_DIR}/regressions")
