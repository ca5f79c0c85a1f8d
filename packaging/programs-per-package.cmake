# Read by cpack before each package is made: the .tar.gz, unpacked anywhere, carries the
# programs with libdeflate linked in; every other package the programs as built, which link
# the system's libdeflate. The files that are no program go into every package.
if(NOT CPACK_TARVELMINT_SELF_CONTAINED)
  return()
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(programs self-contained)
else()
  set(programs programs)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CPACK_TARVELMINT_BINARY_DIR};tarvelmint;Unspecified;/"
    "${CPACK_TARVELMINT_BINARY_DIR};tarvelmint;${programs};/")
