#!/usr/bin/env python3
"""ifdgen: checks interface definition files (.ifd) and writes one C++ unit per library.

  ifdgen.py --check FILE...                      check only
  ifdgen.py --out DIR [--all NAME [--register LIB]...] [--no-invokers] FILE...
                                                 write <Library>_Intf.h/.cpp for each FILE

--all NAME also writes NAME.h/.cpp with Register<NAME>() and Unregister<NAME>(), registering the
units named by --register in that order (units generated elsewhere included), or else the given
files' units. --no-invokers leaves out the server side of the services (the _Invoker classes).

Libraries named by 'uses' are read from <Library>.ifd beside the given files or in the folders
given with -I. A file is rewritten only when its content changes, so that builds stay
incremental. Errors go to stderr as "file:line: error: text" and the exit status is 1.
"""

import argparse
import re
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ifdmodel  # noqa: E402


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)
    return True


def project_version():
    """The version in the project's top CMakeLists.txt, for --version."""
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as f:
            m = re.search(r"project\(\S+ VERSION ([0-9.]+)", f.read())
        return m.group(1) if m else "unknown"
    except OSError:
        return "unknown"


def main(argv=None):
    ap = argparse.ArgumentParser(prog="ifdgen", description="Checks .ifd files and generates C++ units.")
    ap.add_argument("--version", action="version", version=f"ifdgen {project_version()}")
    ap.add_argument("files", nargs="+")
    ap.add_argument("--check", action="store_true", help="check only, write nothing")
    ap.add_argument("--out", help="folder for the generated files")
    ap.add_argument("--all", metavar="NAME",
                    help="also write NAME.h/.cpp registering the given libraries in the given order")
    ap.add_argument("--register", metavar="LIB", action="append", default=[],
                    help="a unit the --all routine registers, in start-up order (repeatable)")
    ap.add_argument("--no-invokers", action="store_true",
                    help="leave out the server-side invokers of the services")
    ap.add_argument("--split", metavar="LIB", action="append", default=[],
                    help="write LIB's unit as two sources: <unit>.cpp (data side) and "
                         "<unit>_Services.cpp (services, sinks, registration)")
    ap.add_argument("-I", dest="include", action="append", default=[],
                    help="folder to search for used libraries")
    args = ap.parse_args(argv)
    try:
        model, given = ifdmodel.load(args.files, args.include, args.register)
        registered = given
        if args.register:
            registered = [model.libraries[name] for name in args.register]
        if args.all:
            ifdmodel.check_start_up_order(registered)
    except ifdmodel.IfdError as e:
        print(str(e), file=sys.stderr)
        return 1
    except OSError as e:
        print(f"ifdgen: {e}", file=sys.stderr)
        return 1
    if args.check:
        return 0
    if not args.out:
        ap.error("--out is required unless --check is given")
    import cppgen
    os.makedirs(args.out, exist_ok=True)
    for lib in given:
        if lib.name in args.split:
            header, source, services = cppgen.generate_split_unit(
                lib, invokers=not args.no_invokers)
            write_if_changed(os.path.join(args.out, lib.unit + "_Services.cpp"), services)
        else:
            header, source = cppgen.generate_unit(lib, invokers=not args.no_invokers)
        write_if_changed(os.path.join(args.out, lib.unit + ".h"), header)
        write_if_changed(os.path.join(args.out, lib.unit + ".cpp"), source)
    if args.all:
        header, source = cppgen.generate_all(args.all, registered)
        write_if_changed(os.path.join(args.out, args.all + ".h"), header)
        write_if_changed(os.path.join(args.out, args.all + ".cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
