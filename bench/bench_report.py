#!/usr/bin/env python3
"""Runs every benchmark of a Release build and prints one table.

Usage: bench_report.py BUILD_DIR [--quick]

- engine hot paths: velkor_bench (Google Benchmark), summarised from its JSON output;
- offline image pass: `velkor image FILE` (or bench_image while the command line lacks it)
  against srec_cat doing the same work on the same file (fill the range with 0xFF, CRC-16/XMODEM
  over it) and against floor_image, the least work that gives the same range and CRC (the
  floor); results compared, each the median of 21 interleaved rounds;
- end-to-end flashes: bench_flash against velkor-sim (pty paced at a line rate, UDP at once)
  and against the in-process device whose serving loop hands replies over to the microsecond;
- parallel flashes: one `velkor flash FILE --port P1 ... --port PN` against N velkor-sim on
  pseudo-terminals paced at 115200 baud, N = 1, 16 and 32: the wall time against one device
  alone, and the CPU time (user + sys of velkor and its per-port processes) per device.
- station: `velkor station FILE --port P1 ... --port P16 --units 16` with a unit in each slot at
  115200 baud against the same station with one slot and one unit; and the record's cost per
  unit (bench_records: a SQLite row written and completed, each its own transaction).

--quick: smaller files and fewer runs, for trying the script; the figures are not the ones to
quote. Standard library only.
"""

import json
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

IMAGE_ROUNDS = 21
IMAGE_TARGETS = {512: 4, 2048: 8}  # times faster than srec_cat, by image size in KiB
PACED_RATIO_TARGET = 1.01
SIM_BASE = 0x1D000000  # the generated files' physical start; velkor reports it with bit 31 set
PARALLEL_BAUD = "115200"
PARALLEL_RATIO_TARGET = 1.10


def run(cmd, **kwargs):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kwargs)


def fmt_rate(value, unit):
    for scale, prefix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if value >= scale:
            return f"{value / scale:.1f} {prefix}{unit}"
    return f"{value:.1f} {unit}"


def core_rows(build):
    exe = os.path.join(build, "bench", "velkor_bench")
    out = run([exe, "--benchmark_format=json"]).stdout
    data = json.loads(out)
    rows = []
    for bench in data["benchmarks"]:
        name = bench["name"]
        unit = bench.get("time_unit", "ns")
        real = bench["real_time"]
        if "bytes_per_second" in bench and not name.startswith("BM_DecodeBytes"):
            figure = f"{bench['bytes_per_second'] / 2**20:.0f} MiB/s"
        elif "items_per_second" in bench:
            figure = fmt_rate(bench["items_per_second"], "frames/s")
        else:
            figure = f"{real:.2f} {unit}"
        rows.append(("engine", name, figure, f"{real:.3g} {unit} per call", ""))
    return rows


def time_interleaved(commands, rounds):
    """Median wall time of each command, the commands run in turn in every round, so that a
    change of load on the machine falls on all of them alike."""
    times = [[] for _ in commands]
    for _ in range(rounds):
        for i, cmd in enumerate(commands):
            start = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            times[i].append(time.perf_counter() - start)
    return [statistics.median(t) for t in times]


def image_tool(build):
    """`velkor image` when the command line has it, else bench_image (same output)."""
    velkor = os.path.join(build, "cli", "velkor")
    if os.access(velkor, os.X_OK):
        probe = subprocess.run([velkor, "image", "--help"], capture_output=True, text=True)
        if probe.returncode == 0:
            return [velkor, "image"], "velkor image"
    return [os.path.join(build, "bench", "bench_image")], "bench_image"


def image_rows(build, folder, quick):
    rows = []
    tool, tool_name = image_tool(build)
    generator = os.path.join(build, "bench", "bench_image")
    floor = [os.path.join(build, "bench", "floor_image")]
    sizes = [512] if quick else [512, 2048]
    rounds = 5 if quick else IMAGE_ROUNDS
    for kib in sizes:
        path = os.path.join(folder, f"image_{kib}k.hex")
        run([generator, "--write-hex", path, str(kib)])
        line = run(tool + [path]).stdout.strip()
        match = re.search(r"start=0x([0-9A-F]{8}) length=(\d+) crc=0x([0-9A-F]{4})", line)
        if not match:
            raise SystemExit(f"{tool_name} printed: {line}")
        if run(floor + [path]).stdout.strip() != line:
            raise SystemExit(f"floor_image disagrees with {tool_name} on {path}")
        length = int(match.group(2))
        velkor_crc = match.group(3).lower()
        start = int(match.group(1), 16) & 0x7FFFFFFF  # the file's addresses lack bit 31
        end = start + length
        srec = ["srec_cat", path, "-intel", "-fill", "0xFF", hex(start), hex(end), "-crop",
                hex(start), hex(end), "-CRC16_Big_Endian", hex(end), "-XMODEM", "-crop",
                hex(end), hex(end + 2), "-offset", f"-{hex(end)}", "-o", "-", "-binary"]
        srec_crc = subprocess.run(srec, check=True, capture_output=True).stdout.hex()
        velkor_s, srec_s, floor_s = time_interleaved([tool + [path], srec, floor + [path]],
                                                     rounds)
        same = "equal" if srec_crc == velkor_crc else f"DIFFER (srec_cat {srec_crc})"
        ratio = srec_s / velkor_s
        target = IMAGE_TARGETS.get(kib, 2)
        rows.append(("image", f"{tool_name} {kib} KiB", f"{velkor_s * 1000:.1f} ms",
                     f"srec_cat {srec_s * 1000:.1f} ms, crc 0x{velkor_crc} {same}; floor "
                     f"{floor_s * 1000:.1f} ms ({srec_s / floor_s:.1f}x srec_cat), "
                     f"{tool_name} at {velkor_s / floor_s:.2f}x the floor",
                     f"{ratio:.2f}x srec_cat (target >= {target}x: "
                     f"{'met' if ratio >= target else 'NOT met'})"))
    return rows


def flash(build, args):
    exe = os.path.join(build, "bench", "bench_flash")
    line = run([exe] + args).stdout.strip()
    return dict(item.split("=", 1) for item in line.split())


def flash_rows(build, quick):
    sim = os.path.join(build, "sim", "velkor-sim")
    big = "64" if quick else "512"
    small = "32" if quick else "128"
    cases = [
        ("pty 115200", ["--sim", sim, "--pty", "--baud", "115200", "--kib", big]),
        ("pty 115200 exact", ["--in-process", "--pty", "--baud", "115200", "--kib", big]),
        ("pty 57600", ["--sim", sim, "--pty", "--baud", "57600", "--kib", small]),
        ("udp", ["--sim", sim, "--udp", "--kib", big]),
    ]
    rows = []
    for label, args in cases:
        f = flash(build, args)
        kib = f["kib"]
        device = f["device"]
        batches = int(f["batches"])
        host = (f"host cpu {float(f['phase_cpu_ms']):.0f} ms ({float(f['cpu_per_batch_us']):.0f} "
                f"us/batch), turn-around in the host p50/p90/p99/max "
                f"{f['turnaround_dist_us']} us")
        if f["device"] == "in-process":
            host += f", on the line {f['line_turnaround_dist_us']} us"
        if f["transport"] == "udp":
            per = float(f["per_batch_ms"])
            verdict = f"target <= 1.5 ms/batch: {'met' if per <= 1.5 else 'NOT met'}"
            rows.append(("flash", f"{label} {kib} KiB ({device})",
                         f"{float(f['phase_ms']) / 1000:.2f} s program, {per:.3f} ms/batch",
                         f"{batches} batches; {host}", verdict))
        else:
            ratio = float(f["phase_ratio"])
            target = ""
            if f["baud"] == "115200":
                target = (f"target <= {PACED_RATIO_TARGET}: "
                          f"{'met' if ratio <= PACED_RATIO_TARGET else 'NOT met'}")
            rows.append(("flash", f"{label} {kib} KiB ({device})",
                         f"{float(f['phase_ms']) / 1000:.2f} s program / "
                         f"{float(f['phase_wire_ms']) / 1000:.2f} s wire = {ratio:.4f}",
                         f"{batches} batches, reply late {float(f['round_trip_us']) - float(f['wire_per_batch_us']):.0f} "
                         f"us/batch; {host}", target))
        whole = float(f["whole_ms"]) / 1000
        run_wait = float(f["run_wait_ms"]) / 1000
        extra = ""
        if float(f["whole_wire_ms"]) > 0:
            extra = (f", wire {float(f['whole_wire_ms']) / 1000:.2f} s, ratio "
                     f"{float(f['whole_ratio']):.4f}")
        rows.append(("flash", "  whole update, same run",
                     f"{whole:.2f} s ({whole - run_wait:.2f} s without the 500 ms run wait)",
                     f"connect {float(f['connect_ms']):.0f} ms, erase {float(f['erase_ms']):.0f} ms, "
                     f"verify {float(f['verify_ms']):.0f} ms, run wait {float(f['run_wait_ms']):.0f} ms"
                     f"{extra}, host cpu {float(f['whole_cpu_ms']):.0f} ms", ""))
    return rows


def start_sims(sim, count):
    """`count` velkor-sim on pseudo-terminals paced at PARALLEL_BAUD; (processes, pty paths)."""
    sims, paths = [], []
    for _ in range(count):
        proc = subprocess.Popen([sim, "--pty", "--baud", PARALLEL_BAUD],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        sims.append(proc)
        paths.append(proc.stdout.readline().strip())
    if not all(path.startswith("/dev/") for path in paths):
        stop_sims(sims)
        raise SystemExit(f"velkor-sim gave no pseudo-terminal: {paths}")
    return sims, paths


def stop_sims(sims):
    for proc in sims:
        proc.terminate()
    for proc in sims:
        proc.wait()


def children_cpu_s():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def parallel_flash(build, path, count):
    """One velkor flash over `count` simulated devices: (wall seconds, CPU seconds of velkor
    and its per-port processes)."""
    velkor = os.path.join(build, "cli", "velkor")
    sims, ports = start_sims(os.path.join(build, "sim", "velkor-sim"), count)
    try:
        cmd = [velkor, "flash", path, "--baud", PARALLEL_BAUD]
        for port in ports:
            cmd += ["--port", port]
        cpu_before = children_cpu_s()
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
        cpu = children_cpu_s() - cpu_before
    finally:
        stop_sims(sims)
    if done.returncode != 0:
        raise SystemExit(f"velkor flash over {count} devices exited {done.returncode}: "
                         f"{done.stderr[-2000:]}")
    return wall, cpu


def parallel_rows(build, folder, quick):
    kib = 16 if quick else 64
    counts = [1, 4] if quick else [1, 16, 32]
    path = os.path.join(folder, f"parallel_{kib}k.hex")
    run([os.path.join(build, "bench", "bench_image"), "--write-hex", path, str(kib)])
    rows = []
    alone = None
    for count in counts:
        wall, cpu = parallel_flash(build, path, count)
        if alone is None:
            alone = wall
            rows.append(("parallel", f"1 device, {kib} KiB at {PARALLEL_BAUD}", f"{wall:.2f} s",
                         f"cpu {cpu * 1000:.0f} ms", ""))
            continue
        ratio = wall / alone
        verdict = ""
        if count == counts[-1]:
            verdict = (f"target <= {PARALLEL_RATIO_TARGET:.2f}: "
                       f"{'met' if ratio <= PARALLEL_RATIO_TARGET else 'NOT met'}")
        rows.append(("parallel", f"{count} devices in one velkor flash",
                     f"{wall:.2f} s = {ratio:.3f}x one device",
                     f"cpu {cpu * 1000 / count:.0f} ms per device ({cpu:.2f} s in all)", verdict))
    return rows


def station_run(build, path, count, record):
    """One `velkor station` over `count` slots, each with a unit in place: wall seconds."""
    velkor = os.path.join(build, "cli", "velkor")
    sims, ports = start_sims(os.path.join(build, "sim", "velkor-sim"), count)
    try:
        cmd = [velkor, "station", path, "--baud", PARALLEL_BAUD, "--units", str(count),
               "--record", record]
        for port in ports:
            cmd += ["--port", port]
        start = time.perf_counter()
        done = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        wall = time.perf_counter() - start
    finally:
        stop_sims(sims)
    if done.returncode != 0:
        raise SystemExit(f"velkor station over {count} slots exited {done.returncode}: "
                         f"{done.stderr[-2000:]}")
    return wall


def station_rows(build, folder, quick):
    kib = 16 if quick else 64
    count = 4 if quick else 16
    path = os.path.join(folder, f"station_{kib}k.hex")
    run([os.path.join(build, "bench", "bench_image"), "--write-hex", path, str(kib)])
    record = os.path.join(folder, "station.sqlite")
    alone = station_run(build, path, 1, record)
    wall = station_run(build, path, count, record)
    ratio = wall / alone
    rows = [("station", f"1 slot, 1 unit, {kib} KiB at {PARALLEL_BAUD}", f"{alone:.2f} s", "", ""),
            ("station", f"{count} slots, a unit in each", f"{wall:.2f} s = {ratio:.3f}x one unit",
             "", f"target <= {PARALLEL_RATIO_TARGET:.2f}: "
                 f"{'met' if ratio <= PARALLEL_RATIO_TARGET else 'NOT met'}")]
    exe = os.path.join(build, "bench", "bench_records")
    out = run([exe, "--benchmark_format=json"] + (["--benchmark_min_time=0.2"] if quick else [])).stdout
    for bench in json.loads(out)["benchmarks"]:
        rows.append(("station", "record: a unit's row written and completed (SQLite, WAL)",
                     f"{bench['real_time']:.0f} us per unit",
                     f"cpu {bench['cpu_time']:.0f} us; two transactions, synchronous", ""))
    return rows


def print_table(rows):
    headers = ("group", "what", "figure", "detail", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(len(headers))]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line.rstrip())
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip())


def main():
    if len(sys.argv) < 2:
        raise SystemExit("usage: bench_report.py BUILD_DIR [--quick]")
    build = os.path.abspath(sys.argv[1])
    quick = "--quick" in sys.argv[2:]
    if shutil.which("srec_cat") is None:
        raise SystemExit("srec_cat not found: sudo apt-get install srecord")
    folder = tempfile.mkdtemp(prefix="velkor_report_")
    try:
        rows = core_rows(build)
        rows += image_rows(build, folder, quick)
        rows += flash_rows(build, quick)
        rows += parallel_rows(build, folder, quick)
        rows += station_rows(build, folder, quick)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print_table(rows)


if __name__ == "__main__":
    main()
