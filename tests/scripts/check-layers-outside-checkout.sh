#!/usr/bin/env bash
# The layering check run on a copy of the tree that is no git checkout must fail and say why,
# rather than pass having checked nothing.
set -uo pipefail
source_dir=$1
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -r "$source_dir/scripts" "$source_dir/core" "$copy/"
# A file that breaks the layering, so a pass can only mean the check read nothing.
printf '#include "service/startup.hpp"\n' >"$copy/core/base/layering_fault.hpp"

bash "$copy/scripts/check-layers.sh" >"$copy/out" 2>&1
status=$?
if [ "$status" -eq 0 ]; then
  echo "check-layers.sh passed outside a checkout:"; cat "$copy/out"; exit 1
fi
if ! grep -q "nothing was checked" "$copy/out"; then
  echo "check-layers.sh failed without saying why:"; cat "$copy/out"; exit 1
fi
