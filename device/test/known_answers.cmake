# Writes the C table of the known-answer files for the device tests (known_answers.h): every
# row of index.tsv with its file's bytes.
# Usage: cmake -DVECTORS=docs/vectors -DOUTPUT=known_answers.c -P known_answers.cmake
cmake_minimum_required(VERSION 3.20)
if(NOT VECTORS OR NOT OUTPUT)
  message(FATAL_ERROR "known_answers.cmake: VECTORS and OUTPUT are needed")
endif()

set(statuses_ok TMV_OK)
set(statuses_bad_record TMV_BAD_RECORD)
set(statuses_bad_trailer TMV_BAD_TRAILER)
set(statuses_bad_size TMV_BAD_SIZE)
set(statuses_too_short TMV_TOO_SHORT)

file(STRINGS "${VECTORS}/index.tsv" lines)
list(POP_FRONT lines header)
if(NOT header STREQUAL "file\tkind\torder\tsection\ttrailer\tverdict\tfirst_bad\timage_checksum")
  message(FATAL_ERROR "known_answers.cmake: ${VECTORS}/index.tsv has another header: ${header}")
endif()

set(arrays "")
set(rows "")
set(index 0)
foreach(line IN LISTS lines)
  string(REPLACE "\t" ";" fields "${line}")
  list(LENGTH fields count)
  if(NOT count EQUAL 8)
    message(FATAL_ERROR "known_answers.cmake: not 8 columns: ${line}")
  endif()
  list(GET fields 0 name)
  list(GET fields 1 kind)
  list(GET fields 2 order)
  list(GET fields 3 section)
  list(GET fields 4 trailer)
  list(GET fields 5 verdict)
  list(GET fields 6 first_bad)
  list(GET fields 7 text)
  if(NOT DEFINED statuses_${verdict} OR NOT kind MATCHES "^(sum32|crc32)$" OR
     NOT order MATCHES "^(little|big)$" OR NOT text MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "known_answers.cmake: a row it cannot read: ${line}")
  endif()
  if(first_bad STREQUAL "-")
    set(first_bad 0)
  endif()
  string(REGEX REPLACE "(..)(..)(..)(..)" "{0x\\1, 0x\\2, 0x\\3, 0x\\4}" checksum "${text}")

  # The bytes, 16 to a line; an empty file still needs one element in C.
  file(SIZE "${VECTORS}/${name}" size)
  file(READ "${VECTORS}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(REPEAT "0x..," 16 line_of_16)
  string(REGEX REPLACE "(${line_of_16})" "\\1\n" hex "${hex}")
  if(size EQUAL 0)
    set(hex "0")
  endif()
  string(APPEND arrays "static const unsigned char file_${index}[] = {\n${hex}};\n")

  if(kind STREQUAL "crc32")
    set(crc 1)
  else()
    set(crc 0)
  endif()
  if(order STREQUAL "big")
    set(big 1)
  else()
    set(big 0)
  endif()
  string(APPEND rows "  {\"${name}\", file_${index}, ${size}, ${crc}, ${big}, ${trailer}, ${section}, "
                     "${statuses_${verdict}}, ${first_bad}, ${checksum}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUTPUT}.new"
  "/* Made by device/test/known_answers.cmake from ${VECTORS}/index.tsv; do not edit. */\n"
  "#include \"known_answers.h\"\n#include \"tarvelmint_verify.h\"\n\n"
  "${arrays}\nconst struct known_answer known_answers[] = {\n${rows}};\n"
  "const size_t known_answer_count = sizeof known_answers / sizeof known_answers[0];\n")
# Written only when it changed, so that an unchanged table is not compiled again.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
