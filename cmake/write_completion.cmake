# Writes the completion script of one shell, as the built command prints it:
#   cmake -DPROGRAM=velmora -DSHELL_NAME=bash -DOUTPUT=FILE -P write_completion.cmake
execute_process(COMMAND ${PROGRAM} completion ${SHELL_NAME} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "${PROGRAM} completion ${SHELL_NAME} failed: ${result}")
endif()
