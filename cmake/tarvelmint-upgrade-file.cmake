# tarvelmint_add_upgrade_file(): the post-build step of a firmware target that makes its upgrade
# file. Included by the installed package (tarvelmint-config.cmake) and by tarvelmint's own
# CMakeLists.txt, so a firmware project gets it from find_package() and add_subdirectory() alike;
# both define the programs as tarvelmint::tarvelmint and tarvelmint::check before they include it.
include_guard(GLOBAL)

set_property(GLOBAL PROPERTY TARVELMINT_UPGRADE_STEP
             "${CMAKE_CURRENT_LIST_DIR}/tarvelmint-upgrade-step.cmake")

# tarvelmint_add_upgrade_file(<target> [TYPE sum32|crc32] [ENDIAN little|big] [SECTION n]
#                             [TRAILER 1|0] [MAX_SIZE n] [IMAGE <file>]
#                             [OUTPUT_DIRECTORY <dir>])
# Adds the target <target>_upgrade, part of `all`: after <target> is built, its raw image
# (`${CMAKE_OBJCOPY} -O binary` of the target's file into <dir>/<target>.bin, or IMAGE as given)
# goes through tarvelmint in <dir> (default: the target's binary directory), the result is checked
# by tarvelmint-check with the same options, and the final name is written into
# <dir>/<target>.upgrade, one line. Either program failing fails the build with its message, and
# so does an empty image or one of more than MAX_SIZE bytes (the slot's size, as any CMake
# integer: 65536, 0x10000). An image whose bytes and options did not change is not built again,
# and <target>.upgrade then keeps its time, so that what depends on it does not run again. The
# defaults are the builder's: sum32, little, 0 (no chunks), 1 (trailer); no MAX_SIZE. A bad value
# fails at configure time.
function(tarvelmint_add_upgrade_file target)
  set(where "tarvelmint_add_upgrade_file(${target})")
  set(keywords TYPE ENDIAN SECTION TRAILER MAX_SIZE IMAGE OUTPUT_DIRECTORY)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "${keywords}" "")
  if(arg_UNPARSED_ARGUMENTS)
    list(GET arg_UNPARSED_ARGUMENTS 0 unknown)
    message(FATAL_ERROR "${where}: unknown argument \"${unknown}\"; the arguments "
                        "are TYPE, ENDIAN, SECTION, TRAILER, MAX_SIZE, IMAGE and OUTPUT_DIRECTORY")
  endif()
  # cmake_parse_arguments keeps the last of a keyword given twice; a second one is a mistake.
  set(given "")
  set(index 1)
  while(index LESS ARGC)
    set(argument "${ARGV${index}}")
    if(argument IN_LIST keywords)
      if(argument IN_LIST given)
        message(FATAL_ERROR "${where}: ${argument} is given twice")
      endif()
      list(APPEND given "${argument}")
    endif()
    math(EXPR index "${index} + 1")
  endwhile()
  if(arg_KEYWORDS_MISSING_VALUES)
    message(FATAL_ERROR "${where}: ${arg_KEYWORDS_MISSING_VALUES} needs a value")
  endif()
  if(NOT TARGET "${target}")
    message(FATAL_ERROR "${where}: there is no target named \"${target}\"")
  endif()
  foreach(program tarvelmint::tarvelmint tarvelmint::check)
    if(NOT TARGET ${program})
      message(FATAL_ERROR "${where}: ${program} is not defined; call "
                          "find_package(tarvelmint CONFIG REQUIRED) or add tarvelmint's source tree first")
    endif()
  endforeach()
  if(TARGET "${target}_upgrade")
    message(FATAL_ERROR "${where}: ${target} already has an upgrade file (target ${target}_upgrade)")
  endif()

  if(NOT DEFINED arg_TYPE)
    set(arg_TYPE sum32)
  endif()
  if(NOT DEFINED arg_ENDIAN)
    set(arg_ENDIAN little)
  endif()
  if(NOT DEFINED arg_SECTION)
    set(arg_SECTION 0)
  endif()
  if(NOT DEFINED arg_TRAILER)
    set(arg_TRAILER 1)
  endif()
  if(NOT arg_TYPE MATCHES "^(sum32|crc32)$")
    message(FATAL_ERROR "${where}: TYPE must be sum32 or crc32, not \"${arg_TYPE}\"")
  endif()
  if(NOT arg_ENDIAN MATCHES "^(little|big)$")
    message(FATAL_ERROR "${where}: ENDIAN must be little or big, not \"${arg_ENDIAN}\"")
  endif()
  # Up to 18 digits: every such number fits the builder's signed 64-bit section.
  string(LENGTH "${arg_SECTION}" digits)
  if(NOT arg_SECTION MATCHES "^[0-9]+$" OR digits GREATER 18)
    message(FATAL_ERROR "${where}: SECTION must be a chunk size in bytes, a decimal number "
                        "(0: no chunks), not \"${arg_SECTION}\"")
  endif()
  if(NOT arg_TRAILER MATCHES "^(1|0)$")
    message(FATAL_ERROR "${where}: TRAILER must be 1 or 0, not \"${arg_TRAILER}\"")
  endif()
  set(max_size "")
  if(DEFINED arg_MAX_SIZE)
    tarvelmint_size_of("${arg_MAX_SIZE}" max_size)
    if(max_size STREQUAL "")
      message(FATAL_ERROR "${where}: MAX_SIZE must be the slot's size in bytes, a positive "
                          "integer (65536, 0x10000), not \"${arg_MAX_SIZE}\"")
    endif()
  endif()

  if(DEFINED arg_OUTPUT_DIRECTORY)
    get_filename_component(directory "${arg_OUTPUT_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
  else()
    get_target_property(directory "${target}" BINARY_DIR)
  endif()
  set(depends "${target}")
  if(DEFINED arg_IMAGE)
    get_filename_component(image "${arg_IMAGE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
    list(APPEND depends "${image}")
    set(elf "")
    set(objcopy "")
    set(byproducts "")
  else()
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "${where}: no objcopy to make the raw image (CMAKE_OBJCOPY is empty); "
                          "give the raw image as IMAGE")
    endif()
    set(image "${directory}/${target}.bin")
    set(elf "$<TARGET_FILE:${target}>")
    set(objcopy "${CMAKE_OBJCOPY}")
    set(byproducts "${image}")
  endif()

  # The options are a file the step depends on, so a changed option builds the file again with
  # every generator; the file is rewritten only when they change.
  set(state "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/tarvelmint/${target}")
  file(CONFIGURE OUTPUT "${state}.options"
       CONTENT "${arg_TYPE} ${arg_ENDIAN} ${arg_SECTION} ${arg_TRAILER} ${max_size} ${image} ${directory}\n")
  file(MAKE_DIRECTORY "${directory}")
  get_property(step GLOBAL PROPERTY TARVELMINT_UPGRADE_STEP)
  set(name_file "${directory}/${target}.upgrade")
  # The step's own output is a stamp; <target>.upgrade is written only when its name changes,
  # and a build tool that compares times (make, Ninja's restat) then runs nothing after it.
  set(stamp "${state}.done")
  add_custom_command(
    OUTPUT "${stamp}"
    BYPRODUCTS "${name_file}" ${byproducts}
    COMMAND "${CMAKE_COMMAND}"
            "-DTARVELMINT=$<TARGET_FILE:tarvelmint::tarvelmint>"
            "-DTARVELMINT_CHECK=$<TARGET_FILE:tarvelmint::check>"
            "-DOBJCOPY=${objcopy}" "-DELF=${elf}" "-DIMAGE=${image}" "-DDIRECTORY=${directory}"
            "-DTYPE=${arg_TYPE}" "-DENDIAN=${arg_ENDIAN}" "-DSECTION=${arg_SECTION}"
            "-DTRAILER=${arg_TRAILER}" "-DMAX_SIZE=${max_size}" "-DNAME_FILE=${name_file}"
            "-DSTATE_FILE=${state}.state" "-DSTAMP_FILE=${stamp}" -P "${step}"
    DEPENDS ${depends} tarvelmint::tarvelmint tarvelmint::check "${step}" "${state}.options"
    COMMENT "Making the upgrade file of ${target}"
    VERBATIM)
  add_custom_target("${target}_upgrade" ALL DEPENDS "${stamp}")
endfunction()

# tarvelmint_size_of(<text> <out>): <out> gets the size in decimal when <text> is a positive
# integer in a form math(EXPR) reads (decimal, or hexadecimal with 0x) that fits its 64 bits, and
# is empty otherwise.
function(tarvelmint_size_of text out)
  set(${out} "" PARENT_SCOPE)
  string(LENGTH "${text}" length)
  if(text MATCHES "^[0-9]+$" AND length LESS_EQUAL 18)
    math(EXPR size "${text}")
  elseif(text MATCHES "^0[xX][0-9a-fA-F]+$" AND length LESS_EQUAL 17)
    math(EXPR size "${text}")
  else()
    return()
  endif()
  if(size GREATER 0)
    set(${out} "${size}" PARENT_SCOPE)
  endif()
endfunction()
