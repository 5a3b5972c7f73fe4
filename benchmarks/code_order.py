#!/usr/bin/env python3
"""Writes generated/code-order.txt: the functions of the program that a start and an idle window run,
for the linker to lay out side by side (see the top-level CMakeLists.txt).

    benchmarks/code_order.py [--build build] [--rounds 4]

It runs the start-up benchmark's child side (the real application, against the development
checkout's relay) as the benchmark measures it: a first start left idle with its drawer open, and a
returning user's start. First under callgrind, which names every function of the program that ran;
then, relinking after each round, under perf counting page faults, which shows the first
instruction fetched in each part of the code that is still out of place (a function the slower run
under callgrind did not reach in time). Functions are written as the linker names them; each one's
outlined cold part follows at the end. The order within each group does not matter. Needs valgrind, perf and lld.
"""

import argparse
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "relay_standin"))
sys.dont_write_bytecode = True

from relay_harness import RelayProcess, real_interpreter  # noqa: E402

ORDER = ROOT / "generated" / "code-order.txt"
# The C runtime's start code, which every start runs (its `_init` has a section of its own).
RUNTIME = ["_start", "frame_dummy"]


def run_child(program, relay_url, mode, wrapper, extra=()):
    """One run of the benchmark's child side with a home of its own, under `wrapper`."""
    with tempfile.TemporaryDirectory() as home:
        config = pathlib.Path(home, ".config", "Orvanta")
        config.mkdir(parents=True)
        kept = "true" if mode == "returning" else "false"
        (config / "OrvantaDesktop.conf").write_text(
            f"[General]\nrelayURL={relay_url}\nsessionTokenKept={kept}\n")
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=str(pathlib.Path(home, ".config")),
                   XDG_DATA_HOME=str(pathlib.Path(home, ".local/share")),
                   XDG_CACHE_HOME=str(pathlib.Path(home, ".cache")),
                   XDG_STATE_HOME=str(pathlib.Path(home, ".local/state")),
                   QT_QPA_PLATFORM="offscreen", ORVANTA_BENCH_RELAY=relay_url,
                   DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus")
        subprocess.run(wrapper + [str(program), "--child", mode, *extra], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600, check=False)


SCENARIOS = [("memory", ["--idle-seconds", "12", "--drawer", "open"]), ("returning", [])]


def callgrind_functions(program, relay_url, folder):
    """Every function of `program` that ran."""
    names = []
    for mode, extra in SCENARIOS:
        out = folder / f"callgrind.{mode}"
        run_child(program, relay_url, mode,
                  ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no",
                   f"--callgrind-out-file={out}"], extra)
        objects, functions, current = {}, {}, None
        spec = re.compile(r"(c?ob|c?fn)=\((\d+)\)(?: (.*))?")
        for line in out.read_text(errors="replace").splitlines():
            found = spec.match(line)
            if not found:
                continue
            kind, ident, name = found.groups()
            table = objects if kind.endswith("ob") else functions
            if name:
                table[ident] = name
            if kind == "ob":
                current = objects.get(ident)
            elif kind == "fn" and current == str(program):
                function = functions.get(ident, "").split("'")[0]
                # Not an address without a name, nor callgrind's own "(below main)".
                if function and not function.startswith(("0x", "(")):
                    names.append(function)
    return names


def faulting_functions(program, relay_url, folder):
    """Functions whose first instruction fetch faulted a page of the program's code in."""
    data = folder / "faults.data"
    run_child(program, relay_url, SCENARIOS[0][0],
              ["perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", str(data), "--"],
              SCENARIOS[0][1])
    script = subprocess.run(["perf", "script", "-i", str(data), "-F", "addr,ip,sym,dso", "--no-demangle"],
                            capture_output=True, text=True).stdout
    names = []
    line_format = re.compile(r"\s*([0-9a-f]+)\s.*?\s([0-9a-f]{6,16})\s+(\S+)\s+\((.*?)\)\s*$")
    for line in script.splitlines():
        found = line_format.match(line)
        if not found or found.group(4) != str(program):
            continue
        address, ip, symbol = int(found.group(1), 16), int(found.group(2), 16), found.group(3)
        symbol = symbol.split("+0x")[0]
        if address >> 12 == ip >> 12 and not symbol.startswith("[") and "@" not in symbol and symbol != "_init":
            # A cold part is placed with the other cold parts, after its function's name.
            names.append(symbol.removesuffix(".cold"))
    return names


def write_order(functions):
    # Sorted, so that the file changes only where the set of functions does.
    hot = RUNTIME + sorted({name for name in functions if not name.endswith(".cold")} - set(RUNTIME))
    ORDER.write_text("\n".join(hot + [name + ".cold" for name in hot]) + "\n")
    return len(hot)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()
    for tool in ("valgrind", "perf", "ld.lld"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is needed")
    build = pathlib.Path(args.build).resolve()
    program = build / "benchmarks" / "shell_startup"
    relink = ["cmake", "--build", str(build), "--target", "shell_startup"]
    subprocess.run(relink, check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as scratch:
        folder = pathlib.Path(scratch)
        relay = RelayProcess(scratch, interpreter=real_interpreter()).start()
        relay_url = f"http://127.0.0.1:{relay.port}/"
        try:
            functions = callgrind_functions(program, relay_url, folder)
            count = write_order(functions)
            print(f"callgrind: {count} functions")
            for round_number in range(args.rounds):
                subprocess.run(relink, check=True, stdout=subprocess.DEVNULL)
                known = set(RUNTIME + functions)
                added = [name for name in faulting_functions(program, relay_url, folder) if name not in known]
                print(f"round {round_number + 1}: {len(added)} more {' '.join(added)}")
                if not added:
                    break
                functions += added
                write_order(functions)
            subprocess.run(relink, check=True, stdout=subprocess.DEVNULL)
        finally:
            relay.stop()


if __name__ == "__main__":
    main()
