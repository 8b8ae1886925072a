#!/usr/bin/env python3
"""Measures what the generated interface units cost to compile, in a configured build folder.

  build_cost.py BUILD_DIR [-j N]

Compiles, without ccache and with the build's own flags (compile_commands.json), three sets:
the fax client's units (cvfax_interfaces), the periphery as the build makes it (no server-side
invokers, small units in one batch, the core unit on its own), and the periphery without those
measures (invokers generated, every unit on its own). Prints per set the CPU seconds (user +
system), the largest compiler's peak memory, the wall time with N compilers at once, and the
generated lines. Generate the units first (make cvfax_interfaces_generate
cvfax_interfaces_periphery_generate). Nothing is written to the build folder.
"""

import argparse
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def compile_one(args, cwd):
    env = dict(os.environ, CCACHE_DISABLE="1")
    proc = subprocess.Popen(args, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    err = proc.stderr.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"compile failed: {' '.join(args[-3:])}\n{err[:2000]}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def with_output(args, source, output):
    out, skip = [], False
    for i, a in enumerate(args):
        if skip:
            skip = False
            continue
        if a == "-o":
            out += ["-o", output]
            skip = True
        elif a == "-c":
            continue
        elif i == len(args) - 1 or a.endswith((".cpp", ".cxx")):
            continue
        else:
            out.append(a)
    return out + ["-c", source]


def count_lines(source):
    """Lines of a source, and of the generated files a unity batch includes."""
    with open(source, encoding="utf-8") as f:
        text = f.read().splitlines()
    if not source.endswith(".cxx"):
        return len(text)
    return sum(count_lines(l.split('"')[1]) for l in text if l.startswith("#include \"/"))


def measure(label, jobs, entries, tmp):
    start = time.monotonic()
    cpu, peak, lines = 0.0, 0.0, 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = []
        for i, (args, source, cwd) in enumerate(entries):
            out = os.path.join(tmp, f"{label.split()[0]}-{i}.o")
            futures.append(pool.submit(compile_one, with_output(args, source, out), cwd))
            lines += count_lines(source)
        for fut in futures:
            c, m = fut.result()
            cpu += c
            peak = max(peak, m)
    wall = time.monotonic() - start
    print(f"{label:48} {len(entries):3} TUs {cpu:8.1f} s CPU {peak:7.0f} MB peak {wall:7.1f} s "
          f"wall  {lines:7} lines")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("-j", type=int, default=os.cpu_count())
    args = ap.parse_args(argv)
    build = os.path.abspath(args.build)
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        db = json.load(f)
    client, periphery, core_args = [], [], None
    for e in db:
        cmd = e.get("arguments") or shlex.split(e["command"])
        item = (cmd, e["file"], e["directory"])
        if "/generated/cvfax_interfaces/" in e["file"]:
            client.append(item)
        elif "cvfax_interfaces_periphery" in e["file"]:
            periphery.append(item)
            if e["file"].endswith("CVSvrCore_Intf.cpp"):
                core_args = item
    if not client or not periphery or core_args is None:
        print("no generated interface units in compile_commands.json; configure and generate first",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        # The periphery without the measures: generated again with invokers, one TU per unit.
        plain = os.path.join(tmp, "plain", "interfaces")
        idl = os.path.join(HERE, "..", "..", "src", "interfaces", "idl")
        gen_dir = os.path.join(build, "generated", "cvfax_interfaces_periphery", "interfaces")
        units = sorted(n[:-len("_Intf.cpp")] for n in os.listdir(gen_dir)
                       if n.endswith("_Intf.cpp"))
        subprocess.run([sys.executable, os.path.join(HERE, "ifdgen.py"), "--out", plain, "-I", idl]
                       + [os.path.join(idl, u + ".ifd") for u in units], check=True)
        include = "-I" + os.path.join(build, "generated", "cvfax_interfaces_periphery")
        plain_args = [("-I" + os.path.join(tmp, "plain")) if a == include else a
                      for a in core_args[0]]
        unmeasured = [(plain_args, os.path.join(plain, n), core_args[2])
                      for n in sorted(os.listdir(plain)) if n.endswith(".cpp")]
        measure("fax client units (cvfax_interfaces)", args.j, client, tmp)
        measure("periphery as built (no invokers, batched)", args.j, periphery, tmp)
        measure("periphery without the measures", args.j, unmeasured, tmp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
