# Run by cpack on the staged files before each package is made. The Debian package gets what
# Debian policy asks for: the copyright file in place of LICENSE, the Debian changelog, and man
# pages and changelog compressed with gzip -9n (no name or time stamp, so builds reproduce). The
# version has no Debian revision, which makes the package native: its Debian changelog is then
# changelog.gz, not changelog.Debian.gz.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(root "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/tarvelmint")
if(NOT EXISTS "${doc}/LICENSE")
  message(FATAL_ERROR "staged files not found under ${root}")
endif()

function(gzip_in_place file)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endfunction()

file(REMOVE "${doc}/LICENSE")
# Mode 644 whatever the mode of the checked-out file (a clone made with umask 077 has 600).
configure_file("${CPACK_TARVELMINT_DEBIAN_COPYRIGHT}" "${doc}/copyright" COPYONLY NO_SOURCE_PERMISSIONS)
configure_file("${CPACK_TARVELMINT_DEBIAN_CHANGELOG}" "${doc}/changelog" COPYONLY NO_SOURCE_PERMISSIONS)
gzip_in_place("${doc}/changelog")
# The known-answer files include empty ones on purpose: the empty image, a file shorter than
# its trailer.
file(WRITE "${root}/share/lintian/overrides/tarvelmint"
     "tarvelmint: zero-byte-file-in-doc-directory [usr/share/doc/tarvelmint/vectors/*]\n")
file(GLOB pages "${root}/share/man/man1/*.1")
foreach(page IN LISTS pages)
  gzip_in_place("${page}")
endforeach()
