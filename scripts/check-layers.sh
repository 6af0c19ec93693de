#!/usr/bin/env bash
# Fails when a source includes a folder that comes later in the layering order
#   base → codec → model → records → config → store → clients → engine → rpc → service
# (core/model/forms sits with model, core/records/forms with records, core/store/kvdb with store).
# Tests, benchmarks and fuzz targets may include anything.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(core/base core/codec core/model core/records core/config core/store core/clients core/engine rpc service)

rank() {
  local path=$1 i
  for i in "${!layers[@]}"; do
    case "$path" in "${layers[$i]}"/*) echo "$i"; return ;; esac
  done
  echo -1
}

# The sources come from git, so untracked build trees are never read; without a checkout there
# is nothing to check, and passing then would hide every fault.
if ! listed=$(git ls-files --cached --others --exclude-standard -- core rpc service 2>&1); then
  echo "check-layers: cannot list the sources, so nothing was checked (run it inside the git checkout): $listed" >&2
  exit 2
fi
sources=$(grep -E '\.(hpp|cpp)$' <<<"$listed" || true)
if [ -z "$sources" ]; then
  echo "check-layers: git lists no sources under core/, rpc/ or service/, so nothing was checked" >&2
  exit 2
fi

status=0
while IFS= read -r file; do
  own=$(rank "$file")
  while IFS= read -r included; do
    theirs=$(rank "$included")
    if [ "$theirs" -gt "$own" ]; then
      echo "layering: $file includes $included (a later layer)"
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done <<<"$sources"
exit $status
