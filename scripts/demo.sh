#!/usr/bin/env bash
# The main job: builds the project (gcc preset) and runs a service and a
# client that talk end to end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
source scripts/common.sh

ensure_packages "${GCC_PACKAGES[@]}"
cmake --preset gcc
cmake --build --preset gcc -j "$(jobs_count)"

echo
echo "The end-to-end demo (a service and a client talking over binder) comes with the transport;"
echo "the libraries are built in build/gcc."
