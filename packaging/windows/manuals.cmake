# Run by cpack on the staged files before the Windows .zip is made: the man pages, which
# Windows cannot show, go into the folder rendered as HTML by mandoc (tarvelmint.1.html,
# tarvelmint-check.1.html), one self-contained file each.
if(NOT CPACK_GENERATOR STREQUAL "ZIP")
  return()
endif()
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(FATAL_ERROR "mandoc is needed to put the manuals into the zip (scripts/setup package)")
endif()
if(NOT EXISTS "${CPACK_TEMPORARY_DIRECTORY}/README.md")
  message(FATAL_ERROR "staged files not found under ${CPACK_TEMPORARY_DIRECTORY}")
endif()
foreach(page IN LISTS CPACK_TARVELMINT_MANUALS)
  get_filename_component(name "${page}" NAME)
  execute_process(COMMAND "${MANDOC}" -T html -W warning,stop "${page}"
                  OUTPUT_FILE "${CPACK_TEMPORARY_DIRECTORY}/${name}.html"
                  RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "mandoc ${page} failed: ${error}")
  endif()
endforeach()
