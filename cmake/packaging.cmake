# What `cmake --install` puts where, and the packages cpack makes from it: a Debian package and
# a .tar.gz on Linux, a .zip of the static .exe files on Windows. The version is the project's.

include(GNUInstallDirs)

set(TARVELMINT_PROGRAMS tarvelmint tarvelmint-check)

if(WIN32)
  # A flat folder: the two programs beside the texts, which Windows opens by their extension.
  install(TARGETS ${TARVELMINT_PROGRAMS} RUNTIME DESTINATION .)
  install(FILES README.md CHANGELOG.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(TARGETS ${TARVELMINT_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  foreach(program IN LISTS TARVELMINT_PROGRAMS)
    configure_file(man/${program}.1.in man/${program}.1 @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/man/${program}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    # One completion script serves both programs; bash-completion looks it up by command name.
    install(FILES completions/tarvelmint.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program})
  endforeach()
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  configure_file(packaging/debian/changelog.in packaging/debian/changelog @ONLY)
endif()

# The device library: its header (the manual), its source and the example boot loader, for
# firmware builds to compile as they are.
if(WIN32)
  set(TARVELMINT_DEVICE_DIR device)
else()
  set(TARVELMINT_DEVICE_DIR ${CMAKE_INSTALL_DATADIR}/tarvelmint/device)
endif()
install(FILES device/tarvelmint_verify.h device/tarvelmint_verify.c
        DESTINATION ${TARVELMINT_DEVICE_DIR})
install(FILES device/example/boot_loader.c DESTINATION ${TARVELMINT_DEVICE_DIR}/example)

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

if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Debian wants its copyright file, its changelog and compressed man pages in the package.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/prepare.cmake)
  set(CPACK_TARVELMINT_DEBIAN_COPYRIGHT ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
  set(CPACK_TARVELMINT_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/debian/changelog)
endif()

include(CPack)
