#!/usr/bin/env bash
# Runs the tool on the sample image under valgrind memcheck, for its main paths and failures;
# fails on any memory error or leak.
# Usage: valgrind_sample.sh VALGRIND PROGRAM SAMPLE
set -euo pipefail
valgrind=$1 program=$2 sample=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
cp "$sample" sample.bin
runs=(
  "-n sample.bin -t crc32 -s 1024"
  "-n sample.bin -t sum32 -e big"
  "-n sample.bin -t md5 -s 16 -a 0"
  "-h"
  ""
  "-n missing.bin"
  "-n sample.bin -s abc"
)
for args in "${runs[@]}"; do
  status=0
  # shellcheck disable=SC2086
  "$valgrind" -q --error-exitcode=99 --leak-check=full --show-leak-kinds=all \
    --errors-for-leak-kinds=all "$program" $args > /dev/null 2> valgrind.log || status=$?
  if [[ $status -eq 99 ]]; then
    echo "valgrind found errors for: tarvelmint $args" >&2
    cat valgrind.log >&2
    exit 1
  fi
  echo "ok (status $status): tarvelmint $args"
done
