#!/usr/bin/env python3
"""Holds the interface files to the declarations the server libraries publish.

  check_oracle.py --oracle DIR --published FILE [--order LIB,LIB,...] IFD...

The oracle (DIR/*.txt, format in docs/interfaces.md) is transcribed from the libraries' published
tables, never from the interface files, so that a slip in either shows here as a difference:

- every declaration of a library the oracle covers, with its base, its fields, parameters and
  results in declared order and with their types, the literal each callable operation carries
  (inherited ones included) and the registration lists; a declaration the oracle leaves out fails
  too;
- the binary field order of every covered record, derived here from the oracle's own tables with
  this checker's own case-insensitive comparison, against the generator's order and against the
  published order in FILE (one record a line, verbatim);
- every line of FILE against the generator, covered library or not;
- with --order, the start-up order of the units against DIR/unit_order.txt.

Exit status 1 and one "FAIL" line per difference when anything differs.
"""

import argparse
import glob
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "ifdgen"))
import ifdmodel  # noqa: E402

GROUPS = ("classes", "exceptions", "proxies", "sinks", "enums")


class OracleError(Exception):
    pass


class Unit:
    def __init__(self, name, where):
        self.name, self.where = name, where
        self.uses = []
        self.decls = []  # (kind, name, data) in declared order
        self.registers = {}  # group -> [names]

    def find(self, name):
        for d in self.decls:
            if d["name"] == name:
                return d
        return None


def split_list(text):
    return [t.strip() for t in text.split(",") if t.strip()]


def parse_params(text, where):
    params = []
    for part in [p.strip() for p in text.split(";") if p.strip()]:
        m = re.fullmatch(r"(out\s+)?(\w+)\s*:\s*(\w+)", part)
        if not m:
            raise OracleError(f"{where}: cannot read the parameter '{part}'")
        params.append(("out" if m.group(1) else "in", m.group(2), m.group(3)))
    return params


def read_oracle(paths):
    units = []
    for path in paths:
        unit, block = None, None
        with open(path, encoding="utf-8") as f:
            for number, raw in enumerate(f, 1):
                where = f"{os.path.basename(path)}:{number}"
                line = raw.split("#", 1)[0].rstrip()
                if not line.strip():
                    continue
                indented = line[0] in " \t"
                line = line.strip()
                if not indented:
                    block = None
                    word, _, rest = line.partition(" ")
                    rest = rest.strip()
                    if word == "library":
                        unit = Unit(rest, where)
                        units.append(unit)
                        continue
                    if unit is None:
                        raise OracleError(f"{where}: 'library' must come first")
                    if word == "uses":
                        unit.uses += split_list(rest)
                    elif word in ("record", "exception", "service"):
                        m = re.fullmatch(r"(\w+) on (\w+)", rest)
                        if not m:
                            raise OracleError(f"{where}: expected '{word} <name> on <base>'")
                        block = {"kind": word, "name": m.group(1), "base": m.group(2),
                                 "fields": [], "ops": [], "calls": [], "where": where}
                        unit.decls.append(block)
                    elif word == "sink":
                        block = {"kind": "sink", "name": rest, "events": [], "where": where}
                        unit.decls.append(block)
                    elif word in ("array", "collection"):
                        m = re.fullmatch(r"(\w+) of (\w+)", rest)
                        if not m:
                            raise OracleError(f"{where}: expected '{word} <name> of <element>'")
                        unit.decls.append({"kind": word, "name": m.group(1),
                                           "element": m.group(2), "where": where})
                    elif word == "enum":
                        name, _, values = rest.partition(":")
                        unit.decls.append({"kind": "enum", "name": name.strip(),
                                           "values": split_list(values), "where": where})
                    elif word == "register":
                        group, _, names = rest.partition(":")
                        group = group.strip()
                        if group not in GROUPS:
                            raise OracleError(f"{where}: unknown group '{group}' (one of "
                                              f"{', '.join(GROUPS)})")
                        unit.registers.setdefault(group, []).extend(split_list(names))
                    else:
                        raise OracleError(f"{where}: unknown line '{line}'")
                    continue
                if block is None:
                    raise OracleError(f"{where}: an indented line outside a declaration")
                kind = block["kind"]
                if kind in ("record", "exception"):
                    m = re.fullmatch(r"(\w+)\s*:\s*(\w+)", line)
                    if not m:
                        raise OracleError(f"{where}: expected '<field>: <type>'")
                    block["fields"].append((m.group(1), m.group(2)))
                elif kind == "service" and line.startswith("calls "):
                    lib, _, ops = line[len("calls "):].partition(":")
                    block["calls"] += [(op, lib.strip()) for op in ops.split()]
                elif kind in ("service", "sink"):
                    m = re.fullmatch(r"(op|event) (\w+)\s*\((.*)\)(?:\s*:\s*(\w+))?", line)
                    if not m or (m.group(1) == "op") != (kind == "service"):
                        raise OracleError(f"{where}: cannot read '{line}'")
                    entry = (m.group(2), parse_params(m.group(3), where), m.group(4))
                    block["ops" if kind == "service" else "events"].append(entry)
    return units


def binary_order(names):
    """Field names in the order of the binary message: compared letter by letter with the
    lower-case letters taken as upper-case ones, a shorter name before a longer one it starts."""
    def key(name):
        return [ord(c) - 32 if "a" <= c <= "z" else ord(c) for c in name]
    return sorted(names, key=key)


class Checker:
    def __init__(self, model, units):
        self.model, self.units = model, units
        self.failures = []
        self.oracle_records = {d["name"]: (u, d) for u in units for d in u.decls
                               if d["kind"] == "record"}

    def fail(self, text):
        self.failures.append(text)

    def oracle_fields(self, record_name):
        """All field names of an oracle record, inherited first; a base outside the oracle is
        taken from the interface files."""
        if record_name == ifdmodel.RECORD_ROOT:
            return []
        hit = self.oracle_records.get(record_name)
        if hit is None:
            node = self.find_node(record_name)
            return [f.name for f in node.all_fields()] if node is not None else []
        _, d = hit
        return self.oracle_fields(d["base"]) + [n for n, _ in d["fields"]]

    def find_node(self, name):
        for lib in self.model.order:
            d = lib.find_local(name)
            if d is not None and d.name == name:
                return d
        return None

    @staticmethod
    def type_name(t):
        return t if isinstance(t, str) else t.name

    def compare_fields(self, what, expected, actual):
        actual = [(f.name, f.type_name) for f in actual]
        if actual != expected:
            self.fail(f"{what}: fields {fmt(actual)}; the oracle has {fmt(expected)}")

    def compare_params(self, what, expected, node):
        actual = [(p.direction, p.name, p.type_name) for p in node.params]
        if actual != expected:
            self.fail(f"{what}: parameters {fmt_params(actual)}; the oracle has "
                      f"{fmt_params(expected)}")

    def check_unit(self, unit):
        lib = self.model.libraries.get(unit.name)
        if lib is None:
            self.fail(f"{unit.name}: no interface file declares this library")
            return
        actual_uses = sorted(name for name, _ in lib.uses)
        if actual_uses != sorted(unit.uses):
            self.fail(f"{unit.name}: uses {', '.join(actual_uses) or 'nothing'}; the oracle has "
                      f"{', '.join(sorted(unit.uses)) or 'nothing'}")
        expected_names = {(d["kind"], d["name"]) for d in unit.decls}
        for node in lib.decls:
            if (node.kind, node.name) not in expected_names:
                self.fail(f"{unit.name}: {node.kind} {node.name} ({os.path.basename(node.path)}:"
                          f"{node.line}) is not in the oracle")
        for d in unit.decls:
            node = lib.find_local(d["name"])
            what = f"{unit.name}: {d['kind']} {d['name']}"
            if node is None or node.kind != d["kind"] or node.name != d["name"]:
                self.fail(f"{what} ({d['where']}) is not declared in the library")
                continue
            getattr(self, "check_" + d["kind"])(what, d, node)
        self.check_registration(unit, lib)

    def check_record(self, what, d, node):
        base = node.base.name if node.base else ifdmodel.RECORD_ROOT
        if base != d["base"]:
            self.fail(f"{what}: on {base}; the oracle has {d['base']}")
        self.compare_fields(what, d["fields"], node.fields)
        derived = binary_order(self.oracle_fields(d["name"]))
        actual = [f.name for f in node.binary_fields()]
        if actual != derived:
            self.fail(f"{what}: binary order {' '.join(actual)}; derived from the oracle: "
                      f"{' '.join(derived)}")

    def check_exception(self, what, d, node):
        base = node.base.name if node.base else ifdmodel.EXCEPTION_ROOT
        if base != d["base"]:
            self.fail(f"{what}: on {base}; the oracle has {d['base']}")
        self.compare_fields(what, d["fields"], node.fields)

    def check_array(self, what, d, node):
        if self.type_name(node.element) != d["element"]:
            self.fail(f"{what}: of {self.type_name(node.element)}; the oracle has {d['element']}")

    check_collection = check_array

    def check_enum(self, what, d, node):
        if node.values != d["values"]:
            self.fail(f"{what}: values {', '.join(node.values)}; the oracle has "
                      f"{', '.join(d['values'])}")

    def check_service(self, what, d, node):
        base = node.base.proxy if node.base else ifdmodel.PROXY_ROOT
        if base != d["base"]:
            self.fail(f"{what}: proxy on {base}; the oracle has {d['base']}")
        names = [op.name for op in node.operations]
        if names != [name for name, _, _ in d["ops"]]:
            self.fail(f"{what}: operations {' '.join(names)}; the oracle has "
                      f"{' '.join(name for name, _, _ in d['ops'])}")
        for (name, params, result), op in zip(d["ops"], node.operations):
            if op.name != name:
                continue
            self.compare_params(f"{what}.{name}", params, op)
            actual = op.result.type_name if op.result else None
            if actual != result:
                self.fail(f"{what}.{name}: result {actual or 'none'}; the oracle has "
                          f"{result or 'none'}")
        calls = [(op.name, owner.library.name) for op, owner in node.inherited_operations()]
        calls += [(op.name, node.library.name) for op in node.operations]
        if calls != d["calls"]:
            i = next(i for i, (a, b) in enumerate(zip(calls + [None] * len(d["calls"]),
                                                     d["calls"] + [None] * len(calls)))
                     if a != b)
            got = fmt_call(calls[i]) if i < len(calls) else "nothing"
            want = fmt_call(d["calls"][i]) if i < len(d["calls"]) else "nothing"
            self.fail(f"{what}: callable operation {i + 1} is {got}; the oracle has {want}")

    def check_sink(self, what, d, node):
        names = [ev.name for ev in node.events]
        if names != [name for name, _, _ in d["events"]]:
            self.fail(f"{what}: events {' '.join(names)}; the oracle has "
                      f"{' '.join(name for name, _, _ in d['events'])}")
        for (name, params, _), ev in zip(d["events"], node.events):
            if ev.name == name:
                self.compare_params(f"{what}.{name}", params, ev)

    def check_registration(self, unit, lib):
        reg = lib.registration
        actual = {
            "classes": [n.name for n in reg["records"] + reg["arrays"]],
            "exceptions": [n.name for n in reg["exceptions"]],
            "proxies": [n.proxy for n in reg["proxies"]],
            "sinks": [n.name for n in reg["sinks"]],
            "enums": [n.name for n in reg["enums"]],
        }
        for group in GROUPS:
            expected = unit.registers.get(group, [])
            if actual[group] != expected:
                self.fail(f"{unit.name}: registers {group} {', '.join(actual[group]) or 'none'}; "
                          f"the oracle has {', '.join(expected) or 'none'}")

    def check_published(self, published):
        records = {}
        for lib in self.model.order:
            for rec in lib.declared("record"):
                records[rec.name] = rec
        for name, expected in published.items():
            rec = records.get(name)
            if rec is None:
                self.fail(f"{name}: published, but not declared in any interface file")
                continue
            actual = [f.name for f in rec.binary_fields()]
            if actual != expected:
                self.fail(f"{name}: binary order {' '.join(actual)}; published "
                          f"{' '.join(expected)}")
            if name in self.oracle_records:
                derived = binary_order(self.oracle_fields(name))
                if derived != expected:
                    self.fail(f"{name}: derived from the oracle {' '.join(derived)}; published "
                              f"{' '.join(expected)}")
        return sorted(set(records) - set(published))


def fmt(pairs):
    return "(" + ", ".join(f"{n}: {t}" for n, t in pairs) + ")"


def fmt_params(params):
    return "(" + "; ".join(("out " if d == "out" else "") + f"{n}: {t}" for d, n, t in params) + ")"


def fmt_call(call):
    return f"{call[0]} carrying \"{call[1]}\""


def read_published(path):
    table = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, *fields = line.split()
                table[name] = fields
    return table


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("files", nargs="+", help="the interface files")
    ap.add_argument("--oracle", required=True, help="folder of the oracle files")
    ap.add_argument("--published", required=True, help="the published binary orders")
    ap.add_argument("--order", help="the units in start-up order, separated by commas")
    args = ap.parse_args(argv)
    try:
        model, _ = ifdmodel.load(args.files)
        units = read_oracle([p for p in sorted(glob.glob(os.path.join(args.oracle, "*.txt")))
                             if os.path.basename(p) != "unit_order.txt"])
    except (ifdmodel.IfdError, OracleError) as e:
        print(f"FAIL {e}")
        return 1
    checker = Checker(model, units)
    seen = {}
    for unit in units:
        if unit.name in seen:
            checker.fail(f"{unit.name}: in the oracle twice ({seen[unit.name]}, {unit.where})")
        seen[unit.name] = unit.where
        checker.check_unit(unit)
    unchecked = checker.check_published(read_published(args.published))
    if args.order is not None:
        with open(os.path.join(args.oracle, "unit_order.txt"), encoding="utf-8") as f:
            expected = [l.split("#", 1)[0].strip() for l in f]
        expected = [l for l in expected if l]
        order = [name for name in args.order.split(",") if name]
        if order != expected:
            checker.fail(f"start-up order {' '.join(order)}; the oracle has "
                         f"{' '.join(expected)}")
    for text in checker.failures:
        print("FAIL", text)
    covered = sum(len(u.decls) for u in units)
    print(f"{len(units)} libraries, {covered} declarations covered; {len(checker.failures)} "
          f"differences" + (f" (records with no published order: {len(unchecked)})"
                            if unchecked else ""))
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
