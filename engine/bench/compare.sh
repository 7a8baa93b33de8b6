#!/usr/bin/env bash
# Speed under four conditions, in one sitting, against the ONNX Runtime peer:
#
#   quiet    all cores, nothing else running
#   pinned2  2 threads pinned to CPUs 0-1 (the smallest computer we run on)
#   busy4    all cores, while 4 other processes each keep one core busy
#   busyall  all cores, while as many such processes as there are cores run
#
# For each: the recognizer on one 30.72 s span (svbench on `svfgen full`, the
# median of --runs runs after a warm-up) beside the peer on the same network
# (its own median of 5), and their ratio; the diarizer (`svbench diar` on
# `svfgen diarizer-full`) as a real-time factor and its ratio to the quiet one.
# Under load both sides run with the default thread count and with 2 threads,
# so that "the default is never slower than 2 threads" can be read off. Then,
# quiet, long-form transcription of a 10-minute recording and the diarizer
# over 10 minutes. The busy processes are shell loops this script starts and
# stops itself (also when it is interrupted).
#
#   engine/bench/compare.sh [--build DIR] [--work DIR] [--peer DIR | --no-peer] [--peer-unguarded] [--runs N]
#                           [--conditions quiet,pinned2,busy4,busyall] [--diar-seconds S]
#                           [--long-minutes M | --no-long]
#
# --build   the build folder holding bin/svbench and bin/svfgen (default: build)
# --work    where the generated models are kept (default: ${TMPDIR:-/tmp}/sorvat-compare)
# --peer    the peer harness folder (run.sh; default: PEER_BENCH, else ../shared/peer-bench
#           beside the checkout or one level up); without one the peer's columns are left out
# --peer-unguarded  the peer measures under whatever runs in the quiet and pinned conditions too
#           (its guard otherwise waits for a quiet machine before each run, up to 15 minutes
#           a try: use this on a computer shared with others, and quote only the ratios)
# Wall-clock figures move with whatever else runs; the machine's load average
# is printed with every condition, and the ratios measured side by side are
# what to quote.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
work=${TMPDIR:-/tmp}/sorvat-compare
peer=${PEER_BENCH:-}
use_peer=1
peer_guard=on
runs=5
conditions=quiet,pinned2,busy4,busyall
diar_seconds=60
long_minutes=10
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --peer) peer=$2; shift 2 ;;
    --no-peer) use_peer=0; shift ;;
    --peer-unguarded) peer_guard=off; shift ;;
    --runs) runs=$2; shift 2 ;;
    --conditions) conditions=$2; shift 2 ;;
    --diar-seconds) diar_seconds=$2; shift 2 ;;
    --long-minutes) long_minutes=$2; shift 2 ;;
    --no-long) long_minutes=0; shift ;;
    -h|--help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "compare.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

svbench=$build/bin/svbench
svfgen=$build/bin/svfgen
for b in "$svbench" "$svfgen"; do
  [ -x "$b" ] || { echo "compare.sh: $b is missing: build first (scripts/build)" >&2; exit 1; }
done
command -v taskset >/dev/null || { echo "compare.sh: taskset is missing (util-linux)" >&2; exit 1; }
cores=$(nproc)
# One untimed run first, where this svbench takes one.
warmup=()
usage=$("$svbench" 2>&1 || true)
case $usage in *--warmup*) warmup=(--warmup 1) ;; esac
mkdir -p "$work"
log=$work/compare.log
: > "$log"

# The peer harness, when there is one that can run here.
if [ "$use_peer" = 1 ] && [ -z "$peer" ]; then
  for d in "$root/../shared/peer-bench" "$root/../../shared/peer-bench"; do
    [ -x "$d/run.sh" ] && { peer=$(cd "$d" && pwd); break; }
  done
fi
if [ "$use_peer" = 1 ] && [ ! -x "${peer:-/nonexistent}/run.sh" ]; then
  echo "note: no peer harness found (give --peer DIR or PEER_BENCH); the peer's columns are left out" >&2
  use_peer=0
fi
if [ "$use_peer" = 1 ] && ! command -v node >/dev/null; then
  echo "note: the peer needs Node.js (node), which is missing; the peer's columns are left out" >&2
  use_peer=0
fi
peer_work=${PEER_BENCH_WORK:-$HOME/.cache/peer-bench}

full=$work/full.svf
diar=$work/diarizer-full.svf
# Written again whenever svfgen is newer than the file: a model from an older
# build may not load in this one.
if [ ! -s "$full" ] || [ "$svfgen" -nt "$full" ]; then
  echo "writing the full-size recognizer (about 600 MB)..." >&2; "$svfgen" full "$full" >/dev/null
fi
if [ ! -s "$diar" ] || [ "$svfgen" -nt "$diar" ]; then
  echo "writing the full-size diarizer..." >&2; "$svfgen" diarizer-full "$diar" >/dev/null
fi

# Busy processes: one shell loop per core to keep busy, stopped by their ids.
busy_pids=()
start_busy() {
  local k=$1 i
  for ((i = 0; i < k; i++)); do
    sh -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  sleep 1  # let the scheduler spread them before anything is timed
}
stop_busy() {
  local p
  for p in "${busy_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${busy_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  busy_pids=()
}
trap stop_busy EXIT
trap 'exit 130' INT TERM

load() { cut -d' ' -f1 /proc/loadavg; }

# Runs a command, keeps its output in the log, prints one field of it:
# field SED-EXPRESSION COMMAND...
field() {
  local sedexpr=$1; shift
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >> "$log"; echo "failed"; return 0; }
  printf '$ %s\n%s\n' "$*" "$out" >> "$log"
  printf '%s\n' "$out" | sed -n "$sedexpr" | tail -1
}

# sorvat's median total seconds for one span: sorvat_span THREADS [PIN]
sorvat_span() {
  local threads=$1 pin=${2:-} cmd=()
  [ -n "$pin" ] && cmd=(taskset -c "$pin")
  cmd+=("$svbench" "$full" --runs "$runs" "${warmup[@]}")
  [ "$threads" != default ] && cmd+=(--threads "$threads")
  local ms
  # The median line; an svbench from before it had one gives its best total.
  ms=$(field 's/^median of [0-9]* runs: total \([0-9.]*\) ms.*/\1/p; s/^total  *\([0-9.]*\) ms.*/\1/p' "${cmd[@]}")
  [ "$ms" = failed ] && { echo failed; return; }
  awk -v m="$ms" 'BEGIN { printf "%.3f", m / 1000 }'
}

# The thread count a row ran with: the asked count, and what the last run of
# the command in the log says it used when that differs (a default count
# follows the cores other processes leave free).
ran_on() {
  local asked=$1 used
  used=$(tail -n 12 "$log" | sed -n 's/.*(the last \(encoding\|step\) ran on \([0-9]*\)).*/\2/p' | tail -1)
  if [ -n "$used" ]; then echo "$asked (ran on $used)"; else echo "$asked"; fi
}

# The diarizer's real-time factor: sorvat_diar THREADS [PIN] [SECONDS]
sorvat_diar() {
  local threads=$1 pin=${2:-} seconds=${3:-$diar_seconds} cmd=()
  [ -n "$pin" ] && cmd=(taskset -c "$pin")
  cmd+=("$svbench" diar "$diar" --seconds "$seconds")
  [ "$threads" != default ] && cmd+=(--threads "$threads")
  field 's/^diarizer .*RTF \([0-9.]*\).*/\1/p' "${cmd[@]}"
}

# The peer's total seconds: peer_span THREADS GUARD (run.sh pins itself below the core count).
peer_span() {
  local n=$1 guard=$2
  [ "$use_peer" = 1 ] || { echo "-"; return; }
  local env=()
  [ "$guard" = off ] || [ "$peer_guard" = off ] && env=(env PEER_NO_GUARD=1)
  if ! "${env[@]}" "$peer/run.sh" "$n" int8 >> "$log" 2>&1; then echo failed; return; fi
  local res=$peer_work/result_N${n}_int8.json
  [ -s "$res" ] || { echo failed; return; }
  grep '^{' "$res" | tail -1 | sed -n 's/.*"total_s":\([0-9.eE+-]*\).*/\1/p' |
    awk '{ printf "%.3f", $1 }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else printf "-" }'; }

rows=()
diar_rows=()
quiet_diar=""
row() { rows+=("$(printf '| %-8s | %-15s | %-11s | %-9s | %-9s | %-5s |' "$@")"); }
drow() { diar_rows+=("$(printf '| %-8s | %-15s | %-11s | %-8s | %-11s |' "$@")"); }

run_condition() {
  local cond=$1
  case $cond in
    quiet)
      echo "[quiet] load $(load)" >&2
      local s p d t
      s=$(sorvat_span default); t=$(ran_on "$cores"); p=$(peer_span "$cores" on)
      row quiet "$t" "$(load)" "$s" "$p" "$(ratio "$s" "$p")"
      d=$(sorvat_diar default); quiet_diar=$d
      drow quiet "$(ran_on "$cores")" "$(load)" "$d" 1.00
      ;;
    pinned2)
      echo "[pinned2] load $(load)" >&2
      local s p d
      s=$(sorvat_span 2 0-1); p=$(peer_span 2 on)
      row pinned2 2 "$(load)" "$s" "$p" "$(ratio "$s" "$p")"
      d=$(sorvat_diar 2 0-1)
      drow pinned2 2 "$(load)" "$d" "$(ratio "$d" "$quiet_diar")"
      ;;
    busy*)
      local k=${cond#busy}
      [ "$k" = all ] && k=$cores
      echo "[$cond] $k busy processes" >&2
      start_busy "$k"
      local s s2 p p2 d d2 t
      s=$(sorvat_span default); t=$(ran_on "$cores"); p=$(peer_span "$cores" off)
      row "$cond" "$t" "$(load)" "$s" "$p" "$(ratio "$s" "$p")"
      s2=$(sorvat_span 2); p2=$(peer_span 2 off)
      row "$cond" 2 "$(load)" "$s2" "$p2" "$(ratio "$s2" "$p2")"
      d=$(sorvat_diar default); t=$(ran_on "$cores"); d2=$(sorvat_diar 2)
      drow "$cond" "$t" "$(load)" "$d" "$(ratio "$d" "$quiet_diar")"
      drow "$cond" 2 "$(load)" "$d2" "$(ratio "$d2" "$quiet_diar")"
      stop_busy
      ;;
    *) echo "compare.sh: unknown condition $cond" >&2; exit 2 ;;
  esac
}

echo "machine: $cores CPUs, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1); kernel backend: $("$svbench" "$full" --runs 1 --seconds 1 2>/dev/null | sed -n 's/^backend: //p')"
IFS=, read -r -a conds <<< "$conditions"
# The quiet diarizer figure is the yardstick of the loaded ones: measure it
# first even when the quiet condition is not asked for.
case ",$conditions," in *,quiet,*) ;; *) quiet_diar=$(sorvat_diar default) ;; esac
for c in "${conds[@]}"; do run_condition "$c"; done

echo
echo "Recognizer, one 30.72 s span: median total seconds (front end, encoder, decoder); ratio = sorvat / peer"
echo "| condition | threads | load (1 min) | sorvat s | peer s | ratio |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Diarizer, ${diar_seconds} s of audio: real-time factor; ratio = RTF / quiet RTF"
echo "| condition | threads | load (1 min) | RTF | x quiet |"
echo "|---|---|---|---|---|"
printf '%s\n' "${diar_rows[@]}"

if [ "$long_minutes" != 0 ]; then
  echo
  echo "Long-form, quiet, ${long_minutes} minutes: real-time factor (load $(load))"
  lf=$(field 's/^transcribe .*RTF \([0-9.]*\).*/\1/p' "$svbench" "$full" --longform "$long_minutes" --runs 1)
  ld=$(sorvat_diar default "" "$(awk -v m="$long_minutes" 'BEGIN { print m * 60 }')")
  echo "| what | RTF |"
  echo "|---|---|"
  echo "| recognizer, long-form | $lf |"
  echo "| diarizer | $ld |"
fi
echo
echo "every command's own output: $log"
