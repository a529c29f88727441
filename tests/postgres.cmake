# The PostgreSQL server of a test run: where PostgreSQL's server programs are
# installed, the fixture `postgres` starts a throwaway server (initdb in a
# temporary folder, a Unix socket its only way in) before the first test that
# needs it and stops it after the last, also when tests fail. Every test of a
# PostgreSQL backend requires it: ctest runs them all, none skipped. Without the
# server programs (or with AMPGAIN_TEST_POSTGRES_FIXTURE off) those tests use
# the server that AMPGAIN_TEST_POSTGRES names, or skip.
file(GLOB AMPGAIN_PG_BINS /usr/lib/postgresql/*/bin/initdb)
set(AMPGAIN_PG_BIN "")
if(AMPGAIN_PG_BINS)
    list(SORT AMPGAIN_PG_BINS COMPARE NATURAL)
    list(GET AMPGAIN_PG_BINS -1 AMPGAIN_PG_BIN)
    get_filename_component(AMPGAIN_PG_BIN ${AMPGAIN_PG_BIN} DIRECTORY)
endif()
if(AMPGAIN_PG_BIN)
    option(AMPGAIN_TEST_POSTGRES_FIXTURE "Start a throwaway PostgreSQL server for the tests" ON)
else()
    set(AMPGAIN_TEST_POSTGRES_FIXTURE OFF)
    message(STATUS "PostgreSQL's server programs (package postgresql) are not installed: the "
                   "PostgreSQL tests run only against a server named by AMPGAIN_TEST_POSTGRES")
endif()

# The tests whose names match this need the server; the outage test stops and
# starts it, so it runs alone.
set(AMPGAIN_POSTGRES_TESTS "*PostgreSQL*:PostgresOutage.*")

if(AMPGAIN_TEST_POSTGRES_FIXTURE)
    # A short path of this build tree's own: a Unix socket's path is limited
    # to 107 bytes.
    string(MD5 build_key "${PROJECT_BINARY_DIR}")
    string(SUBSTRING "${build_key}" 0 12 build_key)
    set(AMPGAIN_PG_DIR "/tmp/ampgain-pg-${build_key}")
    set(AMPGAIN_PG_FIXTURE ${PROJECT_SOURCE_DIR}/tests/support/postgres_fixture.sh)
    set(AMPGAIN_PG_ENVIRONMENT
        "AMPGAIN_TEST_POSTGRES=postgresql://ampgain@/campaign?host=${AMPGAIN_PG_DIR}/pg-socket"
        "AMPGAIN_TEST_POSTGRES_CONTROL=${PROJECT_BINARY_DIR}/postgres-control"
        "AMPGAIN_PG_BIN=${AMPGAIN_PG_BIN}")
    file(WRITE ${PROJECT_BINARY_DIR}/postgres-control.in
         "#!/bin/sh\nexec bash '${AMPGAIN_PG_FIXTURE}' \"$1\" '${AMPGAIN_PG_DIR}'\n")
    file(COPY_FILE ${PROJECT_BINARY_DIR}/postgres-control.in ${PROJECT_BINARY_DIR}/postgres-control
         ONLY_IF_DIFFERENT)
    file(CHMOD ${PROJECT_BINARY_DIR}/postgres-control PERMISSIONS OWNER_READ OWNER_WRITE
         OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_test(NAME postgres_server_start
             COMMAND bash ${AMPGAIN_PG_FIXTURE} setup ${AMPGAIN_PG_DIR})
    add_test(NAME postgres_server_stop
             COMMAND bash ${AMPGAIN_PG_FIXTURE} cleanup ${AMPGAIN_PG_DIR})
    set_tests_properties(postgres_server_start PROPERTIES FIXTURES_SETUP postgres
                         ENVIRONMENT "AMPGAIN_PG_BIN=${AMPGAIN_PG_BIN}" TIMEOUT 120)
    set_tests_properties(postgres_server_stop PROPERTIES FIXTURES_CLEANUP postgres
                         ENVIRONMENT "AMPGAIN_PG_BIN=${AMPGAIN_PG_BIN}" TIMEOUT 120)
endif()

# The properties of the tests that need the server (a list of test names in
# the variable named `tests`, at ctest time): the fixture and where it is.
function(ampgain_postgres_properties_file file tests)
    set(properties "LABELS postgres")
    if(AMPGAIN_TEST_POSTGRES_FIXTURE)
        string(APPEND properties
               " FIXTURES_REQUIRED postgres ENVIRONMENT [==[${AMPGAIN_PG_ENVIRONMENT}]==]")
    endif()
    file(WRITE ${file}
         "if(${tests})\n  set_tests_properties(\${${tests}} PROPERTIES ${properties})\nendif()\n")
endfunction()

# A GoogleTest executable's tests, discovered when ctest runs: those of a
# PostgreSQL backend with the server (the outage test alone, as it stops the
# server), the others as they are. gtest_discover_tests cannot pass a list
# (the environment) as a property; a file ctest reads after the discovery sets it.
function(ampgain_discover_gtests target)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${AMPGAIN_POSTGRES_TESTS}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "*PostgreSQL*"
                         TEST_LIST ${target}_postgres)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST TEST_FILTER "PostgresOutage.*"
                         TEST_LIST ${target}_outage)
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_postgres.cmake)
    ampgain_postgres_properties_file(${file} ${target}_postgres)
    set(outage ${CMAKE_CURRENT_BINARY_DIR}/${target}_outage.cmake)
    ampgain_postgres_properties_file(${outage} ${target}_outage)
    file(APPEND ${outage} "if(${target}_outage)\n  set_tests_properties(\${${target}_outage} PROPERTIES RUN_SERIAL TRUE)\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file} ${outage})
endfunction()
