# Makes the man page or the bash completion from the built command:
#   cmake -DQUENLO=<command> -DWHAT=man|bash -DOUT=<file> [-DLOGIC=completion.bash] -P docs.cmake
if(WHAT STREQUAL "man")
  execute_process(COMMAND ${QUENLO} --man-page OUTPUT_VARIABLE text RESULT_VARIABLE rc)
else()
  execute_process(COMMAND ${QUENLO} --bash-completion-table OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  file(READ ${LOGIC} logic)
  string(APPEND text "\n" "${logic}")
endif()
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${QUENLO} could not make the ${WHAT} documentation (exit ${rc})")
endif()
file(WRITE ${OUT} "${text}")
