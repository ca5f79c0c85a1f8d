#!/usr/bin/env bash
# The committed known-answer files are what scripts/make-vectors makes with this build's
# builder, byte for byte, table included.
# Usage: vectors_regenerate_test.sh SOURCE_DIRECTORY BUILDER
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
TARVELMINT=$2 "$1/scripts/make-vectors" "$scratch/vectors"
diff -r "$1/docs/vectors" "$scratch/vectors"
echo "docs/vectors is what scripts/make-vectors makes"
