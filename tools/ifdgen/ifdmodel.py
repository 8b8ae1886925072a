"""Reads and checks interface definition files (.ifd).

The format is described in docs/interfaces.md. This module turns a set of files into a checked
model: every type resolves, inheritance and the uses graph have no cycles, and every registration
order list holds each declared item exactly once. Every error names the file and the line.
"""

import os
import re
import uuid

# Value types every file may use without declaring them.
BUILTIN_TYPES = (
    "Integer", "Int64", "Boolean", "Double", "DateTime", "Currency", "AnsiString", "UTF8String",
    "UnicodeString", "WideString", "Variant", "Binary",
)

# Base names that stand for the runtime's own classes.
RECORD_ROOT = "TROComplexType"
EXCEPTION_ROOT = "EROException"
PROXY_ROOT = "TROProxy"

# Registration groups, in the order a unit registers them.
ORDER_KINDS = ("records", "arrays", "exceptions", "proxies", "sinks", "enums")

# Names the generated C++ cannot carry: the language's keywords and alternative tokens, and
# macros that the build environment defines (g++ on Linux defines 'linux' and 'unix'; glibc's
# <sys/sysmacros.h> defines 'major' and 'minor').
CPP_KEYWORDS = frozenset("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())
BUILD_MACROS = frozenset(("linux", "unix", "major", "minor"))

# Members of a generated record, exception, proxy and sink that a declared name must not hide.
RECORD_MEMBERS = frozenset(("Assign", "ClassType", "ClassName", "ClassInfo", "ReadComplex",
                            "WriteComplex", "GetFieldValue"))
EXCEPTION_MEMBERS = frozenset(("ClassType", "ClassName", "ClassInfo", "ReadException",
                               "WriteException", "Raise", "Message", "what"))
PROXY_MEMBERS = frozenset(("DefaultInterfaceName", "InterfaceName", "CreateProxy", "TCall", "IID"))
SINK_MEMBERS = frozenset(("IID", "Invoke", "CreateWriter", "ClassInfo"))
# Locals and parameters of the generated proxy operations, server handlers, event writers and
# invokers that a parameter of the same name would hide.
GENERATED_LOCALS = frozenset(("Request", "Reply", "Impl", "Sender", "Message", "Target", "call",
                              "event", "Result"))

# Namespace of the name-based GUIDs of interfaces; GUIDs never travel on the wire.
GUID_NAMESPACE = uuid.UUID("6f1c2a8e-3b7d-4f0a-9c55-2d8e1b4a7c30")


class IfdError(Exception):
    def __init__(self, path, line, message):
        super().__init__(f"{path}:{line}: error: {message}")
        self.path, self.line, self.text = path, line, message


class Node:
    def __init__(self, kind, name, path, line):
        self.kind, self.name, self.path, self.line = kind, name, path, line
        self.library = None  # the Library that declares it

    def where(self):
        return (self.path, self.line)


class Field:
    def __init__(self, name, type_name, path, line, direction="in"):
        self.name, self.type_name, self.path, self.line = name, type_name, path, line
        self.direction = direction
        self.type = None  # resolved: a builtin name (str) or a Node


class Record(Node):
    def __init__(self, name, base, path, line):
        super().__init__("record", name, path, line)
        self.base_name, self.base, self.fields = base, None, []

    def all_fields(self):
        inherited = self.base.all_fields() if self.base else []
        return inherited + self.fields

    def binary_fields(self):
        return sorted(self.all_fields(), key=lambda f: f.name.upper())


class Array(Node):
    def __init__(self, name, element, path, line):
        super().__init__("array", name, path, line)
        self.element_name, self.element = element, None


class Collection(Node):
    def __init__(self, name, element, path, line):
        super().__init__("collection", name, path, line)
        self.element_name, self.element = element, None


class Enum(Node):
    def __init__(self, name, values, path, line):
        super().__init__("enum", name, path, line)
        self.values = values


class ExceptionDecl(Node):
    def __init__(self, name, base, path, line):
        super().__init__("exception", name, path, line)
        self.base_name, self.base, self.fields = base, None, []

    def all_fields(self):
        inherited = self.base.all_fields() if self.base else []
        return inherited + self.fields


class Operation:
    def __init__(self, name, params, result, path, line):
        self.name, self.params, self.path, self.line = name, params, path, line
        self.result = result  # a Field named "Result" or None

    def in_params(self):
        return [p for p in self.params if p.direction == "in"]

    def out_params(self):
        return [p for p in self.params if p.direction == "out"]


class Service(Node):
    def __init__(self, name, base, path, line):
        super().__init__("service", name, path, line)
        self.base_name, self.base, self.operations = base, None, []
        self.guid = None

    @property
    def interface(self):
        return "I" + self.name

    @property
    def proxy(self):
        return "T" + self.name + "_Proxy"

    def inherited_operations(self):
        """(operation, declaring service) pairs of every ancestor, base first."""
        if not self.base:
            return []
        return self.base.inherited_operations() + [(o, self.base) for o in self.base.operations]


class Sink(Node):
    def __init__(self, name, path, line):
        super().__init__("sink", name, path, line)
        self.events, self.guid = [], None


class Library:
    def __init__(self, name, path, line):
        self.name, self.path, self.line = name, path, line
        self.uses = []  # (name, line)
        self.used = []  # resolved Libraries
        self.decls = []  # in declared order
        self.orders = {}  # kind -> (list of (name, line), line)
        self.registration = {}  # kind -> list of Nodes, resolved

    @property
    def unit(self):
        return self.name + "_Intf"

    def declared(self, kind):
        return [d for d in self.decls if d.kind == kind]

    def find_local(self, name):
        for d in self.decls:
            if d.name.lower() == name.lower():
                return d
        return None


# ---------------------------------------------------------------------------------------------
# Lexer and parser

TOKEN_RE = re.compile(
    r"""(?P<ws>[ \t\r]+)|(?P<nl>\n)|(?P<comment>//[^\n]*)|(?P<string>"[^"\n]*")|"""
    r"""(?P<ident>[A-Za-z_][A-Za-z0-9_]*)|(?P<punct>[{}();:,.\[\]])|(?P<bad>.)""")


def tokenize(text, path):
    tokens, line = [], 1
    for m in TOKEN_RE.finditer(text):
        kind = m.lastgroup
        if kind == "nl":
            line += 1
        elif kind in ("ws", "comment"):
            pass
        elif kind == "bad":
            raise IfdError(path, line, f"unexpected character '{m.group()}'")
        else:
            tokens.append((kind, m.group(), line))
    tokens.append(("eof", "", line))
    return tokens


class Parser:
    KEYWORDS = {"library", "uses", "record", "array", "collection", "enum", "exception", "service",
                "sink", "register", "of", "out", "guid"}

    def __init__(self, text, path):
        self.path, self.tokens, self.pos = path, tokenize(text, path), 0

    def peek(self, offset=0):
        return self.tokens[min(self.pos + offset, len(self.tokens) - 1)]

    def error(self, message, line=None):
        raise IfdError(self.path, self.peek()[2] if line is None else line, message)

    def take(self):
        tok = self.tokens[self.pos]
        self.pos += 1
        return tok

    def expect(self, value):
        kind, text, line = self.peek()
        if text != value or kind == "string":
            shown = "end of file" if kind == "eof" else f"'{text}'"
            self.error(f"expected '{value}', found {shown}")
        return self.take()

    def accept(self, value):
        kind, text, _ = self.peek()
        if text == value and kind != "string":
            self.take()
            return True
        return False

    def ident(self, what):
        kind, text, line = self.peek()
        if kind != "ident" or text in self.KEYWORDS:
            shown = "end of file" if kind == "eof" else f"'{text}'"
            self.error(f"expected {what}, found {shown}")
        self.take()
        return text, line

    def parse(self):
        self.expect("library")
        name, line = self.ident("a library name")
        self.expect(";")
        lib = Library(name, self.path, line)
        while self.peek()[0] != "eof":
            kind, text, line = self.peek()
            handler = {
                "uses": self.parse_uses, "record": self.parse_record, "array": self.parse_array,
                "collection": self.parse_collection, "enum": self.parse_enum,
                "exception": self.parse_exception, "service": self.parse_service,
                "sink": self.parse_sink, "register": self.parse_register,
            }.get(text if kind == "ident" else None)
            if handler is None:
                self.error(f"expected a declaration, found '{text}'")
            self.take()
            handler(lib, line)
        return lib

    def parse_uses(self, lib, line):
        while True:
            lib.uses.append(self.ident("a library name"))
            if not self.accept(","):
                break
        self.expect(";")

    def parse_fields(self, owner):
        self.expect("{")
        while not self.accept("}"):
            name, line = self.ident("a field name")
            self.expect(":")
            type_name, _ = self.ident("a type name")
            self.expect(";")
            owner.fields.append(Field(name, type_name, self.path, line))

    def parse_record(self, lib, line):
        name, line = self.ident("a record name")
        base = self.ident("a base record name")[0] if self.accept(":") else RECORD_ROOT
        rec = Record(name, base, self.path, line)
        if not self.accept(";"):
            self.parse_fields(rec)
        lib.decls.append(rec)

    def parse_array(self, lib, line):
        name, line = self.ident("an array name")
        self.expect("of")
        element, _ = self.ident("an element type")
        self.expect(";")
        lib.decls.append(Array(name, element, self.path, line))

    def parse_collection(self, lib, line):
        name, line = self.ident("a collection name")
        self.expect("of")
        element, _ = self.ident("an element record")
        self.expect(";")
        lib.decls.append(Collection(name, element, self.path, line))

    def parse_enum(self, lib, line):
        name, line = self.ident("an enumeration name")
        self.expect("{")
        values = []
        while True:
            values.append(self.ident("an enumeration value")[0])
            if not self.accept(","):
                break
        self.expect("}")
        lib.decls.append(Enum(name, values, self.path, line))

    def parse_exception(self, lib, line):
        name, line = self.ident("an exception name")
        base = self.ident("a base exception name")[0] if self.accept(":") else EXCEPTION_ROOT
        exc = ExceptionDecl(name, base, self.path, line)
        if not self.accept(";"):
            self.parse_fields(exc)
        lib.decls.append(exc)

    def parse_guid(self, node):
        if self.accept("guid"):
            kind, text, line = self.take()
            try:
                node.guid = uuid.UUID(text.strip('"{}')) if kind == "string" else None
            except ValueError:
                node.guid = None
            if node.guid is None:
                self.error("expected a GUID text such as \"{01234567-89AB-CDEF-0123-456789ABCDEF}\"",
                           line)

    def parse_params(self):
        params = []
        self.expect("(")
        if self.accept(")"):
            return params
        while True:
            direction = "out" if self.accept("out") else "in"
            name, line = self.ident("a parameter name")
            self.expect(":")
            type_name, _ = self.ident("a type name")
            params.append(Field(name, type_name, self.path, line, direction))
            if self.accept(")"):
                return params
            self.expect(";")

    def parse_service(self, lib, line):
        name, line = self.ident("a service name")
        svc = Service(name, PROXY_ROOT, self.path, line)
        self.parse_guid(svc)
        if self.accept(":"):
            svc.base_name = self.ident("a base service name")[0]
        if not self.accept(";"):
            self.expect("{")
            while not self.accept("}"):
                op_name, op_line = self.ident("an operation name")
                params = self.parse_params()
                result = None
                if self.accept(":"):
                    rtype, rline = self.ident("a result type")
                    result = Field("Result", rtype, self.path, rline, "result")
                self.expect(";")
                svc.operations.append(Operation(op_name, params, result, self.path, op_line))
        lib.decls.append(svc)

    def parse_sink(self, lib, line):
        name, line = self.ident("a sink name")
        sink = Sink(name, self.path, line)
        self.parse_guid(sink)
        self.expect("{")
        while not self.accept("}"):
            ev_name, ev_line = self.ident("an event name")
            params = self.parse_params()
            for p in params:
                if p.direction != "in":
                    self.error("an event has no out parameters", p.line)
            self.expect(";")
            sink.events.append(Operation(ev_name, params, None, self.path, ev_line))
        lib.decls.append(sink)

    def parse_register(self, lib, line):
        kind, kline = self.ident("a registration group")
        if kind not in ORDER_KINDS:
            self.error(f"unknown registration group '{kind}' (expected one of "
                       f"{', '.join(ORDER_KINDS)})", kline)
        if kind in lib.orders:
            self.error(f"a second 'register {kind}' list", kline)
        names = []
        while True:
            names.append(self.ident("a name")[::1])
            if not self.accept(","):
                break
        self.expect(";")
        lib.orders[kind] = (names, kline)


def parse_file(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return Parser(text, path).parse()


# ---------------------------------------------------------------------------------------------
# Checking

def _article(word):
    return "an" if word[0] in "aeiou" else "a"


def _kind_of_order(kind):
    return {"records": "record", "arrays": "array", "exceptions": "exception", "proxies": "service",
            "sinks": "sink", "enums": "enum"}[kind]


class Model:
    """All libraries of one generator run, keyed by library name."""

    def __init__(self):
        self.libraries = {}
        self.order = []  # in the order the files were given

    def add(self, lib):
        other = self.libraries.get(lib.name)
        if other is not None:
            raise IfdError(lib.path, lib.line,
                           f"library '{lib.name}' is also declared at {other.path}:{other.line}")
        self.libraries[lib.name] = lib
        self.order.append(lib)

    # Types visible from a library: its own declarations, then those of the libraries it uses.
    def lookup(self, lib, name, path, line, kinds, what):
        found = lib.find_local(name)
        if found is None:
            hits = [u.find_local(name) for u in self.visible_libraries(lib)]
            hits = [h for h in hits if h is not None]
            found = hits[0] if hits else None
        if found is None or found.kind not in kinds:
            where = "" if found is None else f" (it is {_article(found.kind)} {found.kind})"
            raise IfdError(path, line, f"unknown {what} '{name}'{where}")
        if found.name != name:
            raise IfdError(path, line, f"'{name}' is spelt '{found.name}' where it is declared")
        return found

    def visible_libraries(self, lib, seen=None):
        seen = set() if seen is None else seen
        out = []
        for u in lib.used:
            if u.name not in seen:
                seen.add(u.name)
                out.append(u)
                out.extend(self.visible_libraries(u, seen))
        return out

    def resolve_value_type(self, lib, field, allow_collections=False):
        if field.type_name in BUILTIN_TYPES:
            field.type = field.type_name
            return
        kinds = ("record", "array", "enum")
        field.type = self.lookup(lib, field.type_name, field.path, field.line, kinds, "type")

    def check(self):
        for lib in self.order:
            for name, line in lib.uses:
                used = self.libraries.get(name)
                if used is None:
                    raise IfdError(lib.path, line, f"unknown library '{name}' in uses")
                if used is lib:
                    raise IfdError(lib.path, line, f"library '{name}' uses itself")
                lib.used.append(used)
        for lib in self.order:
            self.check_uses_cycle(lib, [])
        for lib in self.order:
            self.check_identifiers(lib)
        for lib in self.order:
            self.check_names(lib)
        for lib in self.order:
            self.resolve(lib)
        for lib in self.order:
            for d in lib.decls:
                if d.kind in ("record", "exception", "service"):
                    self.check_base_cycle(d)
            for d in lib.decls:
                if d.kind in ("record", "exception"):
                    self.check_field_names(d)
            for d in lib.decls:
                if d.kind == "record":
                    self.check_containment(d, [])
            for d in lib.decls:
                if d.kind == "service":
                    self.check_inherited_operations(d)
        for lib in self.order:
            self.resolve_orders(lib)
        self.check_cpp_names()
        return self

    def check_identifiers(self, lib):
        """Names that would not compile, or would change meaning, as C++ identifiers."""
        def check(name, path, line, what):
            if name in CPP_KEYWORDS:
                raise IfdError(path, line, f"{what} '{name}' is a C++ keyword")
            if name in BUILD_MACROS:
                raise IfdError(path, line, f"{what} '{name}' is a macro of the build environment")
            if name.startswith("_") or "__" in name:
                raise IfdError(path, line, f"{what} '{name}' is an identifier reserved to the "
                               "C++ implementation")

        check(lib.name, lib.path, lib.line, "library")
        for d in lib.decls:
            check(d.name, d.path, d.line, d.kind)
            if d.kind == "enum":
                for v in d.values:
                    check(v, d.path, d.line, "enumeration value")
            for f in getattr(d, "fields", []):
                check(f.name, f.path, f.line, "field")
                members = RECORD_MEMBERS if d.kind == "record" else EXCEPTION_MEMBERS
                if f.name in members or f.name == d.name:
                    raise IfdError(f.path, f.line, f"field '{f.name}' would hide the member "
                                   f"'{f.name}' of {d.kind} '{d.name}'")
            members = getattr(d, "operations", None) or getattr(d, "events", None) or []
            for op in members:
                check(op.name, op.path, op.line, "operation" if d.kind == "service" else "event")
                taken = PROXY_MEMBERS if d.kind == "service" else SINK_MEMBERS
                if op.name in taken or op.name in (d.name, "I" + d.name):
                    raise IfdError(op.path, op.line, f"{'operation' if d.kind == 'service' else 'event'} "
                                   f"'{op.name}' would hide a member of the generated "
                                   f"{'proxy' if d.kind == 'service' else 'sink classes'}")
                for p in op.params:
                    check(p.name, p.path, p.line, "parameter")
                    if p.name in GENERATED_LOCALS:
                        raise IfdError(p.path, p.line, f"parameter '{p.name}' would hide a name "
                                       "of the generated code")

    def check_inherited_operations(self, svc):
        inherited = {}
        for op, owner in svc.inherited_operations():
            inherited[op.name.lower()] = (op, owner)
        for op in svc.operations:
            hit = inherited.get(op.name.lower())
            if hit is not None:
                base_op, owner = hit
                raise IfdError(op.path, op.line, f"operation '{op.name}' repeats the one that "
                               f"'{svc.name}' inherits from '{owner.name}' "
                               f"({os.path.basename(base_op.path)}:{base_op.line})")

    def check_cpp_names(self):
        """Every C++ name the generator makes at namespace scope, across all libraries, is made
        once: a record 'IFoo' and a service 'Foo' would both make 'IFoo'."""
        made = {}

        def claim(name, node, path, line):
            other = made.get(name)
            if other is not None and other is not node:
                o_node, o_path, o_line = other
                raise IfdError(path, line, f"'{node.name}' makes the C++ name '{name}', which "
                               f"'{o_node.name}' ({os.path.basename(o_path)}:{o_line}) makes too")
            made[name] = (node, path, line)

        for lib in self.order:
            for name in (lib.name + "_LibraryName", lib.unit + "_Initialize",
                         lib.unit + "_Finalize"):
                claim(name, lib, lib.path, lib.line)
            for d in lib.decls:
                names = [d.name]
                if d.kind == "enum":
                    names += [d.name + "_Info", d.name + "_Values"]
                elif d.kind == "service":
                    names = [d.interface, d.proxy, f"T{d.name}_Invoker"]
                elif d.kind == "sink":
                    names = [f"I{d.name}", f"I{d.name}_Writer", f"T{d.name}_Writer",
                             f"T{d.name}_Invoker", f"CreateT{d.name}_Invoker"]
                for name in names:
                    claim(name, d, d.path, d.line)

    def check_uses_cycle(self, lib, stack):
        if lib in stack:
            chain = " -> ".join(l.name for l in stack[stack.index(lib):] + [lib])
            raise IfdError(lib.path, lib.line, f"libraries use each other in a cycle: {chain}")
        for u in lib.used:
            self.check_uses_cycle(u, stack + [lib])

    def check_names(self, lib):
        seen = {}
        for d in lib.decls:
            key = d.name.lower()
            if key in seen:
                o = seen[key]
                raise IfdError(d.path, d.line, f"'{d.name}' is already declared at line {o.line}")
            seen[key] = d
            d.library = lib
            if d.kind == "enum":
                if len(set(v.lower() for v in d.values)) != len(d.values):
                    raise IfdError(d.path, d.line, f"enumeration '{d.name}' repeats a value")
            if d.kind in ("service", "sink"):
                members = d.operations if d.kind == "service" else d.events
                names = {}
                for op in members:
                    if op.name.lower() in names:
                        raise IfdError(op.path, op.line, f"'{op.name}' is already declared at line "
                                       f"{names[op.name.lower()]}")
                    names[op.name.lower()] = op.line
                    pnames = set()
                    for p in op.params:
                        if p.name.lower() in pnames or p.name == "Result":
                            raise IfdError(p.path, p.line, f"parameter name '{p.name}' is taken")
                        pnames.add(p.name.lower())
        # A record or array name is a wire name: it must be unique among all libraries.
        for other in self.order:
            if other is lib:
                break
            for d in lib.decls:
                o = other.find_local(d.name)
                if o is not None and d.kind != "collection" and o.kind != "collection":
                    raise IfdError(d.path, d.line,
                                   f"'{d.name}' is already declared at {o.path}:{o.line}")

    def resolve(self, lib):
        for d in lib.decls:
            if d.kind == "record":
                if d.base_name != RECORD_ROOT:
                    d.base = self.lookup(lib, d.base_name, d.path, d.line, ("record",),
                                         "base record")
                for f in d.fields:
                    self.resolve_value_type(lib, f)
            elif d.kind == "exception":
                if d.base_name != EXCEPTION_ROOT:
                    d.base = self.lookup(lib, d.base_name, d.path, d.line, ("exception",),
                                         "base exception")
                for f in d.fields:
                    self.resolve_value_type(lib, f)
            elif d.kind == "array":
                if d.element_name in BUILTIN_TYPES:
                    d.element = d.element_name
                else:
                    d.element = self.lookup(lib, d.element_name, d.path, d.line, ("record", "enum"),
                                            "element type")
                if d.element in ("Variant",):
                    raise IfdError(d.path, d.line, "arrays of Variant are not supported")
            elif d.kind == "collection":
                d.element = self.lookup(lib, d.element_name, d.path, d.line, ("record",),
                                        "element record")
            elif d.kind == "service":
                if d.base_name != PROXY_ROOT:
                    d.base = self.lookup(lib, d.base_name, d.path, d.line, ("service",),
                                         "base service")
                for op in d.operations:
                    for p in op.params + ([op.result] if op.result else []):
                        self.resolve_value_type(lib, p)
                if d.guid is None:
                    d.guid = uuid.uuid5(GUID_NAMESPACE, f"{lib.name}.{d.interface}")
            elif d.kind == "sink":
                for ev in d.events:
                    for p in ev.params:
                        self.resolve_value_type(lib, p)
                if d.guid is None:
                    d.guid = uuid.uuid5(GUID_NAMESPACE, f"{lib.name}.I{d.name}")

    def check_base_cycle(self, d):
        seen, node = [], d
        while node is not None:
            if node in seen:
                chain = " -> ".join(n.name for n in seen[seen.index(node):] + [node])
                raise IfdError(d.path, d.line, f"{d.kind} inherits from itself: {chain}")
            seen.append(node)
            node = node.base

    def check_containment(self, r, stack):
        # A record field is always written as present (created when never touched), so a record
        # that contains itself through record fields would be written without end. Arrays break
        # the chain: an untouched array is written empty.
        if r in stack:
            chain = " -> ".join(n.name for n in stack[stack.index(r):] + [r])
            first = stack[0]
            raise IfdError(first.path, first.line, f"record contains itself: {chain}")
        for f in r.all_fields():
            if not isinstance(f.type, str) and f.type.kind == "record":
                self.check_containment(f.type, stack + [r])

    def check_field_names(self, d):
        names = {}
        for f in d.all_fields():
            key = f.name.lower()
            if key in names:
                raise IfdError(f.path, f.line, f"field '{f.name}' is already declared at "
                               f"{names[key].path}:{names[key].line}")
            names[key] = f
        # Each field X has the setter SetX: a field named SetX would collide with it.
        for f in d.all_fields():
            if f.name.startswith("Set") and f.name[3:].lower() in names:
                other = names[f.name[3:].lower()]
                later = max((f, other), key=lambda x: (x.path, x.line))
                raise IfdError(later.path, later.line, f"fields '{other.name}' and '{f.name}' would "
                               f"make the same C++ name 'Set{other.name}'")

    def resolve_orders(self, lib):
        for kind in ORDER_KINDS:
            node_kind = _kind_of_order(kind)
            declared = lib.declared(node_kind)
            if kind not in lib.orders:
                lib.registration[kind] = declared
                continue
            names, kline = lib.orders[kind]
            resolved, seen = [], {}
            for name, line in names:
                node = self.lookup(lib, name, lib.path, line, (node_kind,), node_kind)
                if node.name in seen:
                    raise IfdError(lib.path, line, f"'register {kind}' names '{name}' twice "
                                   f"(first at line {seen[node.name]})")
                seen[node.name] = line
                resolved.append(node)
            missing = [d.name for d in declared if d.name not in seen]
            if missing:
                raise IfdError(lib.path, kline, f"'register {kind}' leaves out "
                               f"{', '.join(missing)}")
            lib.registration[kind] = resolved


def check_start_up_order(given):
    """The libraries register in the given order; each must come after the libraries it uses,
    whose classes its own derive from and refer to."""
    for i, lib in enumerate(given):
        later = given[i + 1:]
        for (name, line), used in zip(lib.uses, lib.used):
            if used in later:
                raise IfdError(lib.path, line,
                               f"'{lib.name}' would register before '{name}', which it uses")


def load(paths, search_dirs=(), also=()):
    """Parses the given files and every file they use (found as <Library>.ifd beside them or in
    search_dirs), and the libraries named in also, checks them together and returns (model, the
    libraries of the given files)."""
    model = Model()
    given = []
    pending = list(paths)
    dirs = [os.path.dirname(os.path.abspath(p)) for p in paths] + list(search_dirs)
    for name in also:
        found = [os.path.join(d, name + ".ifd") for d in dirs
                 if os.path.exists(os.path.join(d, name + ".ifd"))]
        if not found:
            raise IfdError("<command line>", 0, f"no file {name}.ifd for the registered unit "
                           f"'{name}'")
        pending.append(found[0])
    loaded = set()
    while pending:
        path = pending.pop(0)
        key = os.path.abspath(path)
        if key in loaded:
            continue
        loaded.add(key)
        lib = parse_file(path)
        expected = os.path.splitext(os.path.basename(path))[0]
        if lib.name != expected:
            raise IfdError(path, lib.line, f"library '{lib.name}' must be in a file named "
                           f"'{lib.name}.ifd'")
        model.add(lib)
        if path in paths:
            given.append(lib)
        for name, line in lib.uses:
            if name in model.libraries or any(os.path.splitext(os.path.basename(p))[0] == name
                                              for p in pending):
                continue
            for d in dirs:
                candidate = os.path.join(d, name + ".ifd")
                if os.path.exists(candidate):
                    pending.append(candidate)
                    break
    model.check()
    return model, given
