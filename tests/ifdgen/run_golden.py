#!/usr/bin/env python3
"""Golden-file tests of the interface generator.

errors.txt: each case file (or generator arguments) must be refused with exactly the diagnostic
given (file and line).
golden/: each .ifd there is generated and compared with golden/expected/<file>.golden (not .h or
.cpp, so that the format check leaves the generator's exact output alone).
Run with --update to rewrite the expected output after an intended change of the generator.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GEN = os.path.join(HERE, "..", "..", "tools", "ifdgen", "ifdgen.py")


def run(args, cwd):
    return subprocess.run([sys.executable, GEN] + args, cwd=cwd, capture_output=True, text=True)


def check_errors():
    failures = 0
    with open(os.path.join(HERE, "errors.txt"), encoding="utf-8") as f:
        cases = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    for case in cases:
        name, expected = case.split(": ", 1)
        r = run(["--check", *name.split()], os.path.join(HERE, "errors"))
        got = r.stderr.strip()
        if r.returncode != 1 or got != expected:
            failures += 1
            print(f"FAIL {name}\n  expected: {expected}\n  got ({r.returncode}): {got}")
    return failures, len(cases)


def check_output(update):
    failures, count = 0, 0
    golden = os.path.join(HERE, "golden")
    expected_dir = os.path.join(golden, "expected")
    if not os.path.isdir(golden):  # git keeps no empty folder
        return failures, count
    for name in sorted(os.listdir(golden)):
        if not name.endswith(".ifd"):
            continue
        count += 1
        with tempfile.TemporaryDirectory() as out:
            r = run(["--out", out, name], golden)
            if r.returncode != 0:
                failures += 1
                print(f"FAIL {name}: {r.stderr.strip()}")
                continue
            for produced in sorted(os.listdir(out)):
                with open(os.path.join(out, produced), encoding="utf-8") as f:
                    text = f.read()
                target = os.path.join(expected_dir, produced + ".golden")
                if update:
                    os.makedirs(expected_dir, exist_ok=True)
                    with open(target, "w", encoding="utf-8") as f:
                        f.write(text)
                    continue
                try:
                    with open(target, encoding="utf-8") as f:
                        want = f.read()
                except FileNotFoundError:
                    want = None
                if want != text:
                    failures += 1
                    print(f"FAIL {name}: {produced} differs from golden/expected/{produced}.golden "
                          f"(run tests/ifdgen/run_golden.py --update after checking the change)")
    return failures, count


def check_split():
    """A unit written as two sources (--split) is the one-source unit cut in two: the same header,
    the data side in <unit>.cpp, the call side after the same opening lines in <unit>_Services.cpp;
    nothing lost, nothing twice."""
    failures, count = 0, 0
    golden = os.path.join(HERE, "golden")
    for name in sorted(n for n in os.listdir(golden) if n.endswith(".ifd")):
        count += 1
        lib = os.path.splitext(name)[0]
        with tempfile.TemporaryDirectory() as whole, tempfile.TemporaryDirectory() as split:
            r1 = run(["--out", whole, name], golden)
            r2 = run(["--out", split, "--split", lib, name], golden)
            if r1.returncode or r2.returncode:
                failures += 1
                print(f"FAIL {name} --split: {r1.stderr.strip()} {r2.stderr.strip()}")
                continue

            def read(folder, file):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    return f.read()
            unit = lib + "_Intf"
            data, calls = read(split, unit + ".cpp"), read(split, unit + "_Services.cpp")
            # Both sources open the same way (includes, the namespace) and the data side closes
            # its namespace where the call side goes on.
            marker = "namespace kivo::interfaces {\n"
            opening = data[:data.index(marker) + len(marker)]
            closing = "\n}  // namespace kivo::interfaces\n"
            if (read(split, unit + ".h") != read(whole, unit + ".h")
                    or not calls.startswith(opening) or "_Initialize()" in data
                    or not data.endswith(closing)
                    or data[:-len(closing)] + calls[len(opening):] != read(whole, unit + ".cpp")):
                failures += 1
                print(f"FAIL {name} --split: the two sources are not the unit cut in two")
    return failures, count


def main():
    update = "--update" in sys.argv
    f1, n1 = check_errors()
    f2, n2 = check_output(update)
    f3, n3 = check_split()
    print(f"ifdgen golden: {n1} diagnostic cases, {n2} output cases, {n3} split cases, "
          f"{f1 + f2 + f3} failures")
    return 1 if f1 + f2 + f3 else 0


if __name__ == "__main__":
    sys.exit(main())
