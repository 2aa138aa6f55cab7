#!/usr/bin/env bash
# A long fuzzing run: WORKERS jobs at a time, each of JOB_MINUTES (default 20), for about MINUTES
# in all; the jobs' logs, findings and slow inputs go to LOGDIR, and the counters of every job
# are summed at the end (run it again with MINUTES 0 to sum a finished run's logs).
#   fuzz/long_run.sh FUZZER CORPUS SEEDS MINUTES WORKERS LOGDIR [libFuzzer flags...]
set -euo pipefail
fuzzer=$(realpath "$1")
corpus=$(realpath -m "$2")
seeds=$(realpath "$3")
minutes=$4
workers=$5
logs=$(realpath -m "$6")
shift 6
job_minutes=${JOB_MINUTES:-20}
mkdir -p "$corpus" "$logs/slow"
cd "$logs"
if [ "$minutes" -gt 0 ]; then
  rounds=$(( (minutes + job_minutes - 1) / job_minutes ))
  TARV_FUZZ_SLOW_DIR="$logs/slow" "$fuzzer" "$corpus" "$seeds" -jobs=$((rounds * workers)) -workers="$workers" \
    -max_total_time=$((job_minutes * 60)) -artifact_prefix="$logs/" "$@" > master.log 2>&1 || true
fi
python3 - "$logs" <<'PY'
import glob, re, sys
# Each job's last counters line holds its totals.
totals, slowest, jobs = {}, (0.0, ""), 0
for log in sorted(glob.glob(sys.argv[1] + "/fuzz-*.log")):
    lines = [l for l in open(log, errors="replace") if re.search(r": \d+ inputs, ", l)]
    if not lines:
        continue
    jobs += 1
    last = lines[-1]
    for count, what in re.findall(r"(\d+) (inputs|parsed|answered without an error|reached [a-z ]+?)(?=[,;])", last):
        totals[what] = totals.get(what, 0) + int(count)
    m = re.search(r"slowest call ([\d.]+) ms: (.*)", last)
    if m and float(m.group(1)) > slowest[0]:
        slowest = (float(m.group(1)), m.group(2)[:200])
inputs = totals.get("inputs", 0)
print(f"{jobs} jobs: " + ", ".join(f"{n} {what}" + (f" ({100.0 * n / inputs:.1f} %)" if inputs and what != "inputs" else "")
                              for what, n in totals.items()))
print(f"slowest call {slowest[0]:.1f} ms: {slowest[1]}")
PY
ls "$logs" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || echo "no findings"
