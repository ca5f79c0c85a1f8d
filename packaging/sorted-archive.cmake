# Run by cpack after each package is made. The .tar.gz and the .zip are packed again from the
# staged files in name order, every time stamp SOURCE_DATE_EPOCH, owned by root, with no time
# zone, user or directory listing order of the build machine in them: CPack's own archives list
# files in the order the file system returns them and carry the packer's user. The Debian
# package stays as CPack makes it (sorted, owned by root, time stamps SOURCE_DATE_EPOCH).
if(NOT CPACK_GENERATOR MATCHES "^(TGZ|ZIP)$")
  return()
endif()
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  string(TIMESTAMP epoch "%s" UTC)
endif()

get_filename_component(parent "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
get_filename_component(top "${CPACK_TEMPORARY_DIRECTORY}" NAME)

# run(COMMAND...): runs it where the top folder is, in UTC.
function(run)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C ${ARGN}
                  WORKING_DIRECTORY "${parent}" RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "${ARGV0} failed: ${error}")
  endif()
endfunction()

run(find ${top} -exec touch -h -d "@${epoch}" -- {} +)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE "${package}")
  if(CPACK_GENERATOR STREQUAL "TGZ")
    string(REGEX REPLACE "\\.gz$" "" tarball "${package}")
    run(tar --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -cf "${tarball}" ${top})
    run(gzip -9n "${tarball}")
  else()
    # Files only, in byte order; -X leaves out the owner and the other extra fields.
    file(GLOB_RECURSE files RELATIVE "${parent}" "${CPACK_TEMPORARY_DIRECTORY}/*")
    list(SORT files)
    run(zip -q -X -D -9 "${package}" ${files})
  endif()
endforeach()
