#!/usr/bin/env bash
# Runs the terminal throughput benchmark several times and prints each run's figures and their
# medians: a single run on a shared machine can be off by a third either way. With --capture each
# run is followed by one without capture (the same options otherwise), and the peak memory of the
# two is compared: the run's ratio, and the ratio of the medians.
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

# The same options without capture, for the peak to compare with.
capture=0
plain=()
skip=0
for arg in "$@"; do
    if [[ $skip -eq 1 ]]; then
        skip=0
        continue
    fi
    case "$arg" in
        --capture) capture=1 ;;
        --relay) skip=1 ;;
        *) plain+=("$arg") ;;
    esac
done

export QT_QPA_PLATFORM=offscreen
throughputs=()
plainPeaks=()
plainThroughputs=()
ratios=()
gui=()
latencies=()
peaks=()
# The first "output throughput" line holds the end-to-end figure, with or without capture.
throughput_of() { sed -nE 's/^output throughput[^:]*: ([0-9.]+) MB\/s.*/\1/p' <<<"$1" | head -n1; }
peak_of() { sed -nE 's/^resident memory: .* peak ([0-9.]+) MB during output.*/\1/p' <<<"$1" | head -n1; }
for ((run = 1; run <= runs; ++run)); do
    output="$("$program" "$@" 2>/dev/null)"
    mbps="$(throughput_of "$output")"
    busy="$(sed -nE "s/^GUI thread busy .*\(([0-9.]+) ms per MB.*/\1/p" <<<"$output" | head -n1)"
    latency="$(sed -nE 's/^keystroke-to-repaint latency: median ([0-9.]+) ms.*/\1/p' <<<"$output" | head -n1)"
    peak="$(peak_of "$output")"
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
    if [[ $capture -eq 1 ]]; then
        output="$("$program" ${plain[@]+"${plain[@]}"} 2>/dev/null)"
        plainMbps="$(throughput_of "$output")"
        plainPeak="$(peak_of "$output")"
        if [[ -z "$plainPeak" ]]; then
            echo "run $run without capture: no figures; the benchmark printed:" >&2
            echo "$output" >&2
            exit 1
        fi
        ratio="$(awk -v a="$peak" -v b="$plainPeak" 'BEGIN { printf "%.2f", a / b }')"
        echo "run $run without capture: $plainMbps MB/s, peak $plainPeak MB; peak with / without capture: $ratio"
        plainPeaks+=("$plainPeak")
        plainThroughputs+=("$plainMbps")
        ratios+=("$ratio")
    fi
    throughputs+=("$mbps")
    gui+=("$busy")
    latencies+=("$latency")
    peaks+=("$peak")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { print lo " to " hi }'; }
echo "median of $runs runs: $(median "${throughputs[@]}") MB/s end to end ($(range "${throughputs[@]}")), GUI thread $(median "${gui[@]}") ms per MB, keystroke to repaint $(median "${latencies[@]}") ms, peak memory $(median "${peaks[@]}") MB ($(range "${peaks[@]}"))"
if [[ $capture -eq 1 ]]; then
    withPeak="$(median "${peaks[@]}")"
    withoutPeak="$(median "${plainPeaks[@]}")"
    echo "without capture, median of $runs runs: $(median "${plainThroughputs[@]}") MB/s ($(range "${plainThroughputs[@]}")), peak memory $withoutPeak MB ($(range "${plainPeaks[@]}"))"
    echo "peak memory with / without capture: $(awk -v a="$withPeak" -v b="$withoutPeak" 'BEGIN { printf "%.2f", a / b }') (medians); each run's ratio $(median "${ratios[@]}") at the median ($(range "${ratios[@]}"))"
fi
