#!/usr/bin/env bash
# Compiles each library, each test executable and the benchmarks as one unity batch, syntax
# only, so two sources that define the same file-local name fail here at once instead of when a
# new file reshuffles the normal batches.
# Syntax only (no code generation, no sanitizers) keeps the one big translation unit cheap.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/unity-check}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
  -DDRAVOLUMEN_UNITY_BATCH_SIZE=0 -DDRAVOLUMEN_BUILD_BENCH=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 - "$dir" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor
commands = json.load(open(f"{sys.argv[1]}/compile_commands.json"))
jobs = []
for entry in commands:
    if "/Unity/" not in entry["file"] or not entry["file"].endswith(".cxx"):
        continue
    # Drop the object and dependency outputs: -o, -MT and -MF take the next argument.
    clean, skip = [], False
    for a in shlex.split(entry["command"]):
        if skip: skip = False; continue
        if a in ("-o", "-MT", "-MF"): skip = True; continue
        if a == "-MD": continue
        clean.append(a)
    jobs.append((entry["file"], clean + ["-fsyntax-only"], entry["directory"]))
# A whole library in one translation unit takes gigabytes to compile: all at once they ran out of
# a 4.5 GB memory limit, so two go at a time (a two-core machine's pace) unless UNITY_CHECK_JOBS
# says otherwise.
with ThreadPoolExecutor(max_workers=max(1, int(os.environ.get("UNITY_CHECK_JOBS") or 2))) as pool:
    codes = list(pool.map(lambda job: subprocess.call(job[1], cwd=job[2]), jobs))
failed = [job[0] for job, code in zip(jobs, codes) if code != 0]
if failed:
    print("unity check failed:", *failed, sep="\n  ")
    sys.exit(1)
print(f"unity check: {len(jobs)} single-batch targets compile")
PY
