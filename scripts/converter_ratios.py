#!/usr/bin/env python3
"""Reader and reader+Arrow times of the converter benchmark as multiples of
the bare simdjson walk over the same bytes.

A shared machine's speed can drift by 2x within minutes, so each ratio is
taken within one repetition (the benchmarks of a repetition run back to back,
in random order) and the median over the repetitions is printed.

  scripts/converter_ratios.py build/promlib/converter/promlib_converter_benchmark [workloads] [repetitions]

workloads is a string of digits (default 012: wide, long, instant vector).
The plugin's own heap settings are used unless GLIBC_TUNABLES is set.
"""
import json
import os
import statistics
import subprocess
import sys


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    workloads = sys.argv[2] if len(sys.argv) > 2 else "012"
    reps = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    env = dict(os.environ)
    env.setdefault("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1:glibc.malloc.arena_max=1:glibc.malloc.tcache_count=0")
    out = subprocess.run(
        [binary, f"--benchmark_filter=BM_BareWalk/workload:[{workloads}]$|BM_Reader/workload:[{workloads}]/",
         f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_format=json"],
        capture_output=True, text=True, env=env, check=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type") == "iteration":
            times[(b["run_name"], b["repetition_index"])] = b["real_time"]
    for w in workloads:
        bare = [times[(f"BM_BareWalk/workload:{w}", i)] for i in range(reps)]
        line = f"workload {w}: bare walk median {statistics.median(bare):.2f} ms"
        for arrow, label in ((0, "reader"), (1, "reader+arrow")):
            r = [times[(f"BM_Reader/workload:{w}/arrow:{arrow}", i)] / bare[i] for i in range(reps)]
            line += f"; {label} {statistics.median(r):.2f}x (range {min(r):.2f}-{max(r):.2f})"
        print(line)


if __name__ == "__main__":
    main()
