# What `cmake --install` puts where, and the packages cpack makes from it: a Debian package and
# a .tar.gz on Linux, a .zip of the static .exe files on Windows. The version is the project's.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TARVELMINT_PROGRAMS tarvelmint tarvelmint-check)

foreach(program IN LISTS TARVELMINT_PROGRAMS)
  configure_file(man/${program}.1.in man/${program}.1 @ONLY)
endforeach()

# The documents for a package's user: the README written for packages (the source tree's own
# starts with the developer's commands), the file format with its known-answer files, and the
# sample image the examples use.
if(WIN32)
  set(TARVELMINT_DOC_DIR .)
else()
  set(TARVELMINT_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
endif()
install(FILES packaging/README.package.md DESTINATION ${TARVELMINT_DOC_DIR} RENAME README.md)
install(FILES CHANGELOG.md docs/format.md DESTINATION ${TARVELMINT_DOC_DIR})
install(DIRECTORY docs/vectors DESTINATION ${TARVELMINT_DOC_DIR})
install(FILES samples/sample.bin DESTINATION ${TARVELMINT_DOC_DIR}/examples)

if(WIN32)
  # A flat folder: the two programs beside the texts, which Windows opens by their extension.
  install(TARGETS ${TARVELMINT_PROGRAMS} RUNTIME DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(TARGETS ${TARVELMINT_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT programs)
  # The self-contained copies go only where asked for by name: into the .tar.gz.
  if(TARGET tarvelmint-self-contained)
    install(TARGETS tarvelmint-self-contained tarvelmint-check-self-contained
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT self-contained EXCLUDE_FROM_ALL)
  endif()
  foreach(program IN LISTS TARVELMINT_PROGRAMS)
    install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # One completion script serves both programs; bash-completion looks it up by command name.
    install(FILES completions/tarvelmint.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endforeach()
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  configure_file(packaging/debian/changelog.in packaging/debian/changelog @ONLY)
endif()

# The device library: its header (the manual), its source and the example boot loader, for
# firmware builds to compile as they are.
if(WIN32)
  set(TARVELMINT_DEVICE_DIR device)
else()
  set(TARVELMINT_DEVICE_DIR ${CMAKE_INSTALL_DATADIR}/tarvelmint/device)
endif()
install(FILES device/tarvelmint_verify.h device/tarvelmint_verify.c device/tarvelmint_update.h
        device/tarvelmint_update.c DESTINATION ${TARVELMINT_DEVICE_DIR})
install(FILES device/example/boot_loader.c device/example/ab_boot_loader.c
        DESTINATION ${TARVELMINT_DEVICE_DIR}/example)

# The CMake package: find_package(tarvelmint CONFIG) finds it under the prefix, and it finds the
# programs relative to itself, so an unpacked tarball or zip works wherever it is.
if(WIN32)
  set(TARVELMINT_CONFIG_DIR cmake)
  set(TARVELMINT_CONFIG_BINDIR .)
else()
  set(TARVELMINT_CONFIG_DIR ${CMAKE_INSTALL_DATADIR}/tarvelmint/cmake)
  set(TARVELMINT_CONFIG_BINDIR ${CMAKE_INSTALL_BINDIR})
endif()
set(TARVELMINT_CONFIG_SUFFIX "${CMAKE_EXECUTABLE_SUFFIX}")
configure_package_config_file(cmake/tarvelmint-config.cmake.in cmake/tarvelmint-config.cmake
  INSTALL_DESTINATION ${TARVELMINT_CONFIG_DIR}
  PATH_VARS TARVELMINT_CONFIG_BINDIR TARVELMINT_DEVICE_DIR
  NO_SET_AND_CHECK_MACRO)
# The programs run on the build machine whatever the firmware's target, so a cross build (say,
# 32-bit ARM) may use them: no check of the pointer size.
write_basic_package_version_file(cmake/tarvelmint-config-version.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/cmake/tarvelmint-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/tarvelmint-config-version.cmake
              cmake/tarvelmint-upgrade-file.cmake cmake/tarvelmint-upgrade-step.cmake
        DESTINATION ${TARVELMINT_CONFIG_DIR})

set(CPACK_PACKAGE_NAME tarvelmint)
set(CPACK_PACKAGE_VENDOR "the tarvelmint developers")
set(CPACK_PACKAGE_CONTACT "tarvelmint developers <tarvelmint@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "make and check firmware upgrade files with chunk checksums")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "tarvelmint copies a firmware image into an upgrade file: after every chunk of\n"
  "a chosen size it inserts the chunk's 4-byte checksum (byte sum or CRC-32,\n"
  "little- or big-endian), at the end it appends the checksum of the whole image,\n"
  "and it names the finished file after that checksum. It reads the image once,\n"
  "in constant memory, and never leaves a partial file under a final name.\n"
  "\n"
  "tarvelmint-check reads such a file back, finds its layout from its name and\n"
  "bytes, reports every damaged chunk with its offsets and checksums, and\n"
  "extracts the original image from a file that checks good.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" CPACK_SYSTEM_NAME)
set(CPACK_STRIP_FILES ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/sorted-archive.cmake)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  # The man pages as HTML, rendered when the zip is made.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/windows/manuals.cmake)
  list(TRANSFORM TARVELMINT_PROGRAMS REPLACE "(.+)" "${PROJECT_BINARY_DIR}/man/\\1.1"
       OUTPUT_VARIABLE CPACK_TARVELMINT_MANUALS)
else()
  set(CPACK_GENERATOR DEB TGZ)
  # The .deb's programs link the system's libdeflate (Depends by shlibs); the .tar.gz takes the
  # self-contained copies when the build has them.
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/programs-per-package.cmake)
  set(CPACK_TARVELMINT_BINARY_DIR ${PROJECT_BINARY_DIR})
  if(TARGET tarvelmint-self-contained)
    set(CPACK_TARVELMINT_SELF_CONTAINED ON)
  endif()
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
  # Debian wants its copyright file, its changelog and compressed man pages in the package.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/prepare.cmake)
  set(CPACK_TARVELMINT_DEBIAN_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
  set(CPACK_TARVELMINT_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/debian/changelog)
endif()

include(CPack)
