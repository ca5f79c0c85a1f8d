# The build-time step of tarvelmint_add_upgrade_file(), run as `cmake -P` with these -D values:
#   TARVELMINT, TARVELMINT_CHECK  the two programs
#   OBJCOPY, ELF                  objcopy and the target's file; empty when IMAGE is given raw
#   IMAGE                         the raw image (written here from ELF when OBJCOPY is set)
#   DIRECTORY                     where the upgrade file is made
#   TYPE, ENDIAN, SECTION, TRAILER  the builder's -t, -e, -s and -a
#   MAX_SIZE                      the largest image in bytes, decimal; empty: no limit
#   NAME_FILE                     gets the upgrade file's final name, one line; rewritten only
#                                 when the name changes, so an unchanged image keeps its time
#   STATE_FILE                    options and image digest of the last upgrade file made
#   STAMP_FILE                    touched last, when the step succeeded
# A failure prints the program's own output and stops with an error, which fails the build;
# NAME_FILE and STAMP_FILE are then absent, so no later step can take an old name for the new
# image and the next build runs the step again.
cmake_minimum_required(VERSION 3.20)

# fail(TEXT [OUTPUT]): prints OUTPUT as the program wrote it, then stops with TEXT.
function(fail text)
  if(ARGC GREATER 1 AND NOT ARGV1 STREQUAL "")
    message(NOTICE "${ARGV1}")
  endif()
  message(FATAL_ERROR "tarvelmint_add_upgrade_file: ${text}")
endfunction()

# run(OUT_VAR COMMAND...): runs COMMAND in DIRECTORY; OUT_VAR gets standard output and error
# together, OUT_VAR_STATUS the exit status (or the reason it could not start).
function(run out)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${DIRECTORY}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE status)
  set(${out} "${output}" PARENT_SCOPE)
  set(${out}_STATUS "${status}" PARENT_SCOPE)
endfunction()

if(OBJCOPY)
  if(ELF STREQUAL IMAGE)
    fail("the target's file ${ELF} would be overwritten by its raw image; give IMAGE")
  endif()
  # Written beside and renamed, so a failed objcopy never leaves a partial image.
  run(output "${OBJCOPY}" -O binary "${ELF}" "${IMAGE}.part")
  if(NOT output_STATUS STREQUAL "0")
    file(REMOVE "${IMAGE}.part")
    fail("${OBJCOPY} -O binary ${ELF} failed (${output_STATUS})" "${output}")
  endif()
  file(RENAME "${IMAGE}.part" "${IMAGE}")
endif()
file(REMOVE "${STAMP_FILE}")
if(NOT EXISTS "${IMAGE}" OR IS_DIRECTORY "${IMAGE}")
  fail("the image ${IMAGE} does not exist")
endif()
# An empty image (a linker script that lost the vector table, say) checks good as an upgrade
# file, and one too large for the slot is refused by the device only when it arrives there.
file(SIZE "${IMAGE}" size)
if(size EQUAL 0)
  file(REMOVE "${NAME_FILE}")
  fail("the image ${IMAGE} is empty (0 bytes); no upgrade file is made of it")
endif()
if(MAX_SIZE AND size GREATER MAX_SIZE)
  file(REMOVE "${NAME_FILE}")
  fail("the image ${IMAGE} is ${size} bytes, more than MAX_SIZE (${MAX_SIZE} bytes); no upgrade file is made of it")
endif()

# The same image with the same options gives the same file: keep the one made last time.
file(SHA256 "${IMAGE}" digest)
set(state "${TYPE} ${ENDIAN} ${SECTION} ${TRAILER} ${digest}\n")
set(previous_state "")
set(previous_name "")
if(EXISTS "${STATE_FILE}")
  file(READ "${STATE_FILE}" previous_state)
endif()
if(EXISTS "${NAME_FILE}")
  file(READ "${NAME_FILE}" previous_name)
  string(REGEX REPLACE "\n$" "" previous_name "${previous_name}")
endif()
if(state STREQUAL previous_state AND NOT previous_name STREQUAL ""
   AND EXISTS "${DIRECTORY}/${previous_name}")
  message(STATUS "${previous_name} is up to date")
  file(TOUCH "${STAMP_FILE}")
  return()
endif()
file(REMOVE "${NAME_FILE}" "${STATE_FILE}")

run(report "${TARVELMINT}" -n "${IMAGE}" -t "${TYPE}" -e "${ENDIAN}" -s "${SECTION}" -a "${TRAILER}")
if(NOT report_STATUS STREQUAL "0")
  fail("tarvelmint failed (${report_STATUS}) on ${IMAGE}" "${report}")
endif()
# The report line is `image size kind text`; the final name is base.kind[text], base being the
# image path's last element.
if(NOT report MATCHES " ${TYPE} ([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])\n$")
  fail("tarvelmint printed no report line for ${IMAGE}" "${report}")
endif()
set(text "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^.*[/\\]" "" base "${IMAGE}")
set(name "${base}.${TYPE}[${text}]")
if(NOT EXISTS "${DIRECTORY}/${name}")
  fail("tarvelmint reported ${name}, which is not in ${DIRECTORY}" "${report}")
endif()

run(verdict "${TARVELMINT_CHECK}" -t "${TYPE}" -e "${ENDIAN}" -s "${SECTION}" -a "${TRAILER}"
    "${DIRECTORY}/${name}")
if(NOT verdict_STATUS STREQUAL "0")
  # A file that fails its check does not keep a name that vouches for it.
  file(REMOVE "${DIRECTORY}/${name}")
  fail("tarvelmint-check failed (${verdict_STATUS}) on ${name}; the file was removed" "${verdict}")
endif()

if(NOT previous_name STREQUAL "" AND NOT previous_name STREQUAL name)
  file(REMOVE "${DIRECTORY}/${previous_name}")
endif()
file(WRITE "${NAME_FILE}" "${name}\n")
file(WRITE "${STATE_FILE}" "${state}")
file(TOUCH "${STAMP_FILE}")
string(STRIP "${report}" report)
string(STRIP "${verdict}" verdict)
message(STATUS "${report}")
message(STATUS "${verdict}")
