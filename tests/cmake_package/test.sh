#!/usr/bin/env bash
# Builds the example firmware project as a user would and checks what tarvelmint's CMake package
# gives it: the upgrade files, the names in <target>.upgrade, the checker's verdict, nothing run
# again for an unchanged image (and <target>.upgrade keeping its time), a changed image made
# anew, a failing builder, an empty image and one over MAX_SIZE failing the build, and bad
# arguments refused at configure time. A cross build from the source tree must say that the
# programs need a host build.
# Usage: tests/cmake_package/test.sh find PREFIX [TOOLCHAIN_FILE]
#        tests/cmake_package/test.sh subdirectory SOURCE_DIR [TOOLCHAIN_FILE]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
mode=$1 where=$2 toolchain=${3:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build="$scratch/build"
log="$scratch/log"
label="cmake package ($mode $where${toolchain:+, $(basename "$toolchain")})"

fail() {
  echo "cmake_package: $label: FAIL: $*" >&2
  [[ -s $log ]] && cat "$log" >&2
  exit 1
}

# A copy of the project, whose source can be touched.
cp -r "$here" "$scratch/project"
configure=(cmake -S "$scratch/project" -B "$build")
case "$mode" in
  find)
    configure+=("-DCMAKE_PREFIX_PATH=$where")
    checker="$where/bin/tarvelmint-check"
    ;;
  subdirectory)
    configure+=("-DTARVELMINT_SOURCE_DIR=$where")
    checker="$build/tarvelmint/tarvelmint-check"
    ;;
  *) echo "usage: $0 find PREFIX [TOOLCHAIN_FILE] | subdirectory SOURCE_DIR" >&2; exit 2 ;;
esac
[[ -n $toolchain ]] && configure+=("-DCMAKE_TOOLCHAIN_FILE=$toolchain")
objcopy=objcopy
[[ -n $toolchain ]] && objcopy=arm-none-eabi-objcopy

build_example() {
  cmake --build "$build" -j 8 > "$log" 2>&1
}

# upgrade_file NAME_FILE PATTERN: the one line of NAME_FILE, which must match PATTERN and name a
# file beside NAME_FILE.
upgrade_file() {
  local name_file=$1 pattern=$2 name
  [[ -f $name_file ]] || fail "no $name_file"
  [[ $(wc -l < "$name_file") -eq 1 ]] || fail "$name_file is not one line: $(cat "$name_file")"
  name=$(cat "$name_file")
  [[ $name =~ $pattern ]] || fail "$name_file names $name"
  [[ -f "$(dirname "$name_file")/$name" ]] || fail "$name_file names $name, which is not there"
  echo "$name"
}

# verify FILE IMAGE VERDICT [OPTION...]: the checker passes FILE with VERDICT and extracts IMAGE.
verify() {
  local file=$1 image=$2 verdict=$3 out
  shift 3
  out=$("$checker" "$@" "$file") || fail "tarvelmint-check $* $file exits $?: $out"
  [[ $out == "$file: ok: $verdict" ]] || fail "tarvelmint-check $* $file printed: $out"
  rm -f "$scratch/extracted"
  "$checker" "$@" -x "$scratch/extracted" "$file" > /dev/null || fail "tarvelmint-check -x $file"
  cmp -s "$scratch/extracted" "$image" || fail "$file does not hold the image $image"
}

# stamp FILE...: the modification times, to nanoseconds.
stamp() {
  stat -c '%n %y' "$@"
}

if [[ $mode == subdirectory && -n $toolchain ]]; then
  ! "${configure[@]}" > "$log" 2>&1 || fail "a cross build configured the programs from the source tree"
  tr '\n' ' ' < "$log" | tr -s ' ' | grep -qF "tarvelmint's programs run on the build machine, so this cross build" ||
    fail "the cross build does not say that the programs need a host build"
  tr '\n' ' ' < "$log" | tr -s ' ' | grep -qF "find_package(tarvelmint CONFIG REQUIRED)" ||
    fail "the cross build does not say how to take the programs from a host build"
  echo "cmake_package: $label: a cross build is told to take the programs from a host build" >&2
  exit 0
fi
"${configure[@]}" > "$log" 2>&1 || fail "configure"
build_example || fail "the first build"
firmware=$(upgrade_file "$build/firmware.upgrade" '^firmware\.bin\.crc32\[[0-9a-f]{8}\]$')
"$objcopy" -O binary "$build/firmware" "$scratch/firmware.bin"
cmp -s "$scratch/firmware.bin" "$build/firmware.bin" || fail "firmware.bin is not the ELF's raw image"
size=$(stat -c %s "$build/firmware.bin")
chunks=$(((size + 1023) / 1024))
verify "$build/$firmware" "$build/firmware.bin" \
  "crc32, section 1024, little-endian, trailer, $size image bytes in $chunks chunks" -s 1024
loader=$(upgrade_file "$build/upgrades/loader.upgrade" '^loader-image\.bin\.sum32\[[0-9a-f]{8}\]$')
size=$(stat -c %s "$build/loader-image.bin")
verify "$build/upgrades/$loader" "$build/loader-image.bin" \
  "sum32, section 0, big-endian, no trailer, $size image bytes" -e big -s 0 -a 0
[[ ! -e "$build/loader.bin" ]] || fail "IMAGE given, and a raw image was made all the same"

# Built again without a change: nothing runs. The ELF linked again from the same objects: the
# step runs, finds the same image and keeps the file.
before=$(stamp "$build/$firmware" "$build/firmware.upgrade" "$build/upgrades/$loader")
build_example || fail "the second build"
! grep -q 'Making the upgrade file' "$log" || fail "the second build ran the upgrade step"
[[ $(stamp "$build/$firmware" "$build/firmware.upgrade" "$build/upgrades/$loader") == "$before" ]] ||
  fail "the second build touched the upgrade files"
before=$(stamp "$build/$firmware")
rm "$build/firmware"
build_example || fail "the build after the ELF was linked again"
grep -qF "$firmware is up to date" "$log" || fail "the image linked again was not found up to date"
[[ $(stamp "$build/$firmware") == "$before" ]] || fail "an unchanged image was built again"
[[ $(cat "$build/firmware.upgrade") == "$firmware" ]] || fail "firmware.upgrade changed for an unchanged image"
# A source touched but not changed: compiled and linked again, the same image; the name file
# keeps its time, so that nothing after it runs again.
before=$(stamp "$build/$firmware" "$build/firmware.upgrade")
touch "$scratch/project/firmware.c"
build_example || fail "the build after firmware.c was touched"
grep -qF "$firmware is up to date" "$log" || fail "the image of the touched source was not found up to date"
[[ $(stamp "$build/$firmware" "$build/firmware.upgrade") == "$before" ]] ||
  fail "a touch-only rebuild touched the upgrade file or firmware.upgrade"

# A changed image: a new file under its new name, the old one gone.
"${configure[@]}" -DFIRMWARE_VERSION=2 > "$log" 2>&1 || fail "configure with version 2"
build_example || fail "the build of version 2"
second=$(upgrade_file "$build/firmware.upgrade" '^firmware\.bin\.crc32\[[0-9a-f]{8}\]$')
[[ $second != "$firmware" ]] || fail "version 2 has the name of version 1: $second"
[[ ! -e "$build/$firmware" ]] || fail "the upgrade file of version 1 is still there"
verify "$build/$second" "$build/firmware.bin" \
  "crc32, section 1024, little-endian, trailer, $(stat -c %s "$build/firmware.bin") image bytes in $chunks chunks" -s 1024

# The builder refuses (its work name is a symbolic link): the build fails with its message, and
# no name file is left for the new image; the next build, the link gone, succeeds.
ln -s "$scratch/nowhere" "$build/firmware.bin.crc32"
"${configure[@]}" -DFIRMWARE_VERSION=3 > "$log" 2>&1 || fail "configure with version 3"
! build_example || fail "the build succeeded though tarvelmint could not write"
grep -q 'tarvelmint: the work file .*firmware.bin.crc32 is not a regular file' "$log" ||
  fail "the failed build does not show tarvelmint's message"
grep -q 'tarvelmint_add_upgrade_file: tarvelmint failed (2)' "$log" || fail "the failed build does not say what failed"
[[ ! -e "$build/firmware.upgrade" ]] || fail "a failed build left firmware.upgrade"
rm "$build/firmware.bin.crc32"
build_example || fail "the build after the failure"
upgrade_file "$build/firmware.upgrade" '^firmware\.bin\.crc32\[[0-9a-f]{8}\]$' > /dev/null
echo "cmake_package: $label: upgrade files built, checked, kept and rebuilt" >&2

# expect_refused OPTIONS MESSAGE: configured with these upgrade options, the build fails with
# MESSAGE and leaves no firmware.upgrade.
expect_refused() {
  "${configure[@]}" "-DFIRMWARE_UPGRADE=$1" > "$log" 2>&1 || fail "configure with $1"
  ! build_example || fail "the build with $1 succeeded"
  tr '\n' ' ' < "$log" | tr -s ' ' | grep -qF "tarvelmint_add_upgrade_file: $2" ||
    fail "the build with $1 does not say: $2"
  [[ ! -e "$build/firmware.upgrade" ]] || fail "the failed build with $1 left firmware.upgrade"
}
# The slot's size: one byte short fails, in either integer form; the image's own size fits.
size=$(stat -c %s "$build/firmware.bin")
for limit in "$(printf '0x%x' $((size - 1)))" $((size - 1)); do
  expect_refused "TYPE;crc32;SECTION;1024;MAX_SIZE;$limit" \
    "the image $build/firmware.bin is $size bytes, more than MAX_SIZE ($((size - 1)) bytes)"
done
"${configure[@]}" "-DFIRMWARE_UPGRADE=TYPE;crc32;SECTION;1024;MAX_SIZE;$size" > "$log" 2>&1 ||
  fail "configure with MAX_SIZE $size"
build_example || fail "the build with MAX_SIZE the image's size"
upgrade_file "$build/firmware.upgrade" '^firmware\.bin\.crc32\[[0-9a-f]{8}\]$' > /dev/null
# An empty image (as from a linker script that dropped everything) makes no upgrade file.
: > "$build/empty.bin"
expect_refused "TYPE;crc32;IMAGE;empty.bin" "the image $build/empty.bin is empty (0 bytes)"
[[ -z $(find "$build" -maxdepth 1 -name 'empty.bin.*') ]] || fail "the empty image left: $(ls "$build")"
"${configure[@]}" "-DFIRMWARE_UPGRADE=TYPE;crc32;SECTION;1024" > "$log" 2>&1 || fail "configure back"
echo "cmake_package: $label: an empty image and one over MAX_SIZE fail the build" >&2

[[ $mode == find ]] || exit 0
# A checker that disagrees (a stand-in that says bad): the step fails with its words, and the
# file that failed keeps no final name and no name file.
step="$where/share/tarvelmint/cmake/tarvelmint-upgrade-step.cmake"
printf '#!/bin/sh\necho "$*: bad: as this stand-in says"\nexit 1\n' > "$scratch/disagreeing-check"
chmod +x "$scratch/disagreeing-check"
mkdir "$scratch/step"
cp "$build/firmware.bin" "$scratch/step/image.bin"
if cmake "-DTARVELMINT=$where/bin/tarvelmint" "-DTARVELMINT_CHECK=$scratch/disagreeing-check" \
  -DIMAGE="$scratch/step/image.bin" -DDIRECTORY="$scratch/step" -DTYPE=crc32 -DENDIAN=little \
  -DSECTION=1024 -DTRAILER=1 -DNAME_FILE="$scratch/step/image.upgrade" \
  -DSTATE_FILE="$scratch/step/image.state" -DSTAMP_FILE="$scratch/step/image.done" \
  -P "$step" > "$log" 2>&1; then
  fail "the step succeeded though the checker said bad"
fi
grep -qF 'bad: as this stand-in says' "$log" || fail "the failed step does not show the checker's words"
tr '\n' ' ' < "$log" | tr -s ' ' | grep -qF 'tarvelmint-check failed (1) on image.bin.crc32[' ||
  fail "the failed step does not say the checker failed"
[[ $(ls "$scratch/step") == image.bin ]] || fail "the failed step left: $(ls "$scratch/step")"
echo "cmake_package: $label: a file the checker refuses is removed and fails the build" >&2

# Bad arguments: configuring fails with the message (in a build tree that was configured good).
while IFS='|' read -r target arguments message; do
  if "${configure[@]}" "-DFIRMWARE_TARGET=$target" "-DFIRMWARE_UPGRADE=$arguments" > "$log" 2>&1; then
    fail "configured with $target $arguments"
  fi
  # CMake wraps the message: compare with the line breaks and indents made blanks.
  tr '\n' ' ' < "$log" | tr -s ' ' | grep -qF "tarvelmint_add_upgrade_file($target): $message" ||
    fail "configuring with $target $arguments does not say: $message"
done << 'CASES'
firmware|TYPE;crc16|TYPE must be sum32 or crc32, not "crc16"
firmware|TYPE;CRC32|TYPE must be sum32 or crc32, not "CRC32"
firmware|ENDIAN;middle|ENDIAN must be little or big, not "middle"
firmware|SECTION;1k|SECTION must be a chunk size in bytes, a decimal number (0: no chunks), not "1k"
firmware|SECTION;-1024|SECTION must be a chunk size in bytes, a decimal number (0: no chunks), not "-1024"
firmware|SECTION;9223372036854775808|SECTION must be a chunk size in bytes, a decimal number (0: no chunks), not "9223372036854775808"
firmware|TRAILER;yes|TRAILER must be 1 or 0, not "yes"
firmware|MAX_SIZE;64k|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "64k"
firmware|MAX_SIZE;0|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "0"
firmware|MAX_SIZE;-1|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "-1"
firmware|MAX_SIZE;1+2|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "1+2"
firmware|MAX_SIZE;0x|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "0x"
firmware|MAX_SIZE;0x10000000000000000|MAX_SIZE must be the slot's size in bytes, a positive integer (65536, 0x10000), not "0x10000000000000000"
firmware|TYPE|TYPE needs a value
firmware|SECTOIN;1024|unknown argument "SECTOIN";
firmware|TYPE;crc32;TYPE;sum32|TYPE is given twice
firmware|SECTION;16;TRAILER;0;SECTION;16|SECTION is given twice
loader|TYPE;crc32|loader already has an upgrade file (target loader_upgrade)
firmwar|TYPE;crc32|there is no target named "firmwar"
CASES
echo "cmake_package: $label: bad arguments refused at configure time" >&2
