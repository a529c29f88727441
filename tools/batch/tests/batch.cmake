# Batch runs: generated runs in the test stand's layout, listed by
# ampgain-runlist and calibrated one at a time (batch_setup), then all at once
# with GNU parallel, xargs -P and the Slurm job-array script run locally; every
# log must be complete and byte-identical to the one-at-a-time run.
set(AMPGAIN_BATCH_DIR ${CMAKE_CURRENT_BINARY_DIR}/batch)
add_test(NAME batch_setup
    COMMAND bash ${PROJECT_SOURCE_DIR}/tools/batch/tests/setup.sh $<TARGET_FILE:ampgain-gen>
            $<TARGET_FILE:ampgain> ${PROJECT_SOURCE_DIR}/tools/batch/ampgain-runlist
            ${AMPGAIN_BATCH_DIR})
set_tests_properties(batch_setup PROPERTIES FIXTURES_SETUP ampgain_batch)
foreach(method parallel xargs slurm slurm-slices)
    add_test(NAME batch_${method}
        COMMAND bash ${PROJECT_SOURCE_DIR}/tools/batch/tests/run_batch.sh ${method}
                $<TARGET_FILE:ampgain> ${PROJECT_SOURCE_DIR}/tools/batch/ampgain-array.sbatch
                ${AMPGAIN_BATCH_DIR})
    set_tests_properties(batch_${method} PROPERTIES FIXTURES_REQUIRED ampgain_batch
                         SKIP_RETURN_CODE 77)
endforeach()
