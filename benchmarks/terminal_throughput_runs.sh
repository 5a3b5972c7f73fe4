#!/usr/bin/env bash
# Runs the terminal throughput benchmark several times and prints each run's figures and their
# medians: a single run on a shared machine can be off by a third either way.
#
#   benchmarks/terminal_throughput_runs.sh [RUNS] [terminal_throughput options, e.g. --capture]
#
# Builds the benchmark first (scripts/build) when it is missing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=5
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
    runs="$1"
    shift
fi
if [[ "$runs" -lt 1 ]]; then
    echo "usage: $0 [RUNS>=1] [terminal_throughput options]" >&2
    exit 2
fi
program="$root/build/benchmarks/terminal_throughput"
if [[ ! -x "$program" ]]; then
    "$root/scripts/build" >&2
fi

export QT_QPA_PLATFORM=offscreen
throughputs=()
gui=()
latencies=()
peaks=()
for ((run = 1; run <= runs; ++run)); do
    output="$("$program" "$@" 2>/dev/null)"
    # The first "output throughput" line holds the end-to-end figure, with or without capture.
    mbps="$(sed -nE 's/^output throughput[^:]*: ([0-9.]+) MB\/s.*/\1/p' <<<"$output" | head -n1)"
    busy="$(sed -nE "s/^GUI thread busy .*\(([0-9.]+) ms per MB.*/\1/p" <<<"$output" | head -n1)"
    latency="$(sed -nE 's/^keystroke-to-repaint latency: median ([0-9.]+) ms.*/\1/p' <<<"$output" | head -n1)"
    peak="$(sed -nE 's/^resident memory: .* peak ([0-9.]+) MB during output.*/\1/p' <<<"$output" | head -n1)"
    stored="$(grep -c 'stored by the relay exactly and in order: yes' <<<"$output" || true)"
    if [[ -z "$mbps" ]]; then
        echo "run $run: no figures; the benchmark printed:" >&2
        echo "$output" >&2
        exit 1
    fi
    if [[ "$*" == *--capture* && "$stored" -ne 2 ]]; then
        echo "run $run: the relay did not store everything; the benchmark printed:" >&2
        echo "$output" >&2
        exit 1
    fi
    echo "run $run: $mbps MB/s end to end, GUI thread $busy ms per MB, keystroke to repaint $latency ms (median), peak $peak MB"
    throughputs+=("$mbps")
    gui+=("$busy")
    latencies+=("$latency")
    peaks+=("$peak")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo " to " hi }'; }
echo "median of $runs runs: $(median "${throughputs[@]}") MB/s end to end ($(range "${throughputs[@]}")), GUI thread $(median "${gui[@]}") ms per MB, keystroke to repaint $(median "${latencies[@]}") ms, peak memory $(median "${peaks[@]}") MB ($(range "${peaks[@]}"))"
