"""Writes the C++ unit of one checked library (see docs/interfaces.md and docs/wire.md).

Each unit is assembled once from named fragments in a fixed order: banner, includes, forward
declarations, enumerations, records, arrays, exceptions, service interfaces, proxies, service
invokers, sinks, registration.
"""

import ifdmodel

SCALARS = {
    # type: (C++ type, default, write op, read op, variant maker, by const reference)
    "Integer": ("std::int32_t", "0", "WriteInteger", "ReadInteger", "FromInteger", False),
    "Int64": ("std::int64_t", "0", "WriteInt64", "ReadInt64", "FromInt64", False),
    "Boolean": ("bool", "false", "WriteBoolean", "ReadBoolean", "FromBoolean", False),
    "Double": ("double", "0", "WriteDouble", "ReadDouble", "FromDouble", False),
    "DateTime": ("double", "0", "WriteDateTime", "ReadDateTime", "FromDateTime", False),
    "Currency": ("std::int64_t", "0", "WriteCurrency", "ReadCurrency", "FromCurrency", False),
    "AnsiString": ("std::string", None, "WriteAnsiString", "ReadAnsiString", "FromText", True),
    "UTF8String": ("std::string", None, "WriteUTF8String", "ReadUTF8String", "FromText", True),
    "UnicodeString": ("std::string", None, "WriteUnicodeString", "ReadUnicodeString", "FromText",
                      True),
    "WideString": ("std::string", None, "WriteWideString", "ReadWideString", "FromText", True),
    "Variant": ("remoting::TROVariant", None, "WriteVariant", "ReadVariant", None, True),
}

ELEMENTS = {
    "Integer": "remoting::TROIntegerElement", "Int64": "remoting::TROInt64Element", "Boolean": "remoting::TROBooleanElement",
    "Double": "remoting::TRODoubleElement", "DateTime": "remoting::TRODateTimeElement",
    "Currency": "remoting::TROCurrencyElement", "AnsiString": "remoting::TROAnsiStringElement",
    "UTF8String": "remoting::TROUTF8StringElement", "UnicodeString": "remoting::TROUnicodeStringElement",
    "WideString": "remoting::TROWideStringElement",
}


# Every generated name lives in the namespace of the interfaces folder.
CLOSE_NAMESPACE = "\n}  // namespace kivo::interfaces\n"


def is_object(t):
    return t == "Binary" or (not isinstance(t, str) and t.kind in ("record", "array"))


def is_enum(t):
    return not isinstance(t, str) and t.kind == "enum"


def cpp_type(t):
    if isinstance(t, str):
        return "remoting::TROBinaryMemoryStream" if t == "Binary" else SCALARS[t][0]
    return t.name


def enum_info(e):
    return f"{e.name}_Info"


def in_param(p):
    t = p.type
    if is_object(t):
        return f"const {cpp_type(t)}* {p.name}"
    if isinstance(t, str) and SCALARS[t][5]:
        return f"const {cpp_type(t)}& {p.name}"
    return f"{cpp_type(t)} {p.name}"


def out_param(p):
    if is_object(p.type):
        return f"std::unique_ptr<{cpp_type(p.type)}>& {p.name}"
    return f"{cpp_type(p.type)}& {p.name}"


def result_type(op):
    if op.result is None:
        return "void"
    t = op.result.type
    return f"std::unique_ptr<{cpp_type(t)}>" if is_object(t) else cpp_type(t)


def signature(op, leading=None):
    parts = [leading] if leading else []
    for p in op.params:
        parts.append(out_param(p) if p.direction == "out" else in_param(p))
    return ", ".join(parts)


def write_value(ser, t, name, value):
    """A statement writing value (an object pointer for object types) under name."""
    if t == "Binary":
        return f'{ser}.WriteBinary("{name}", {value});'
    if is_enum(t):
        return (f'{ser}.WriteEnumerated("{name}", {enum_info(t)}, '
                f'static_cast<std::int32_t>({value}));')
    if isinstance(t, str):
        return f'{ser}.{SCALARS[t][2]}("{name}", {value});'
    if t.kind == "record":
        return f'{ser}.WriteStruct("{name}", {value}, {t.name}::ClassInfo);'
    return f'{ser}.WriteArray("{name}", {value}, {t.name}::ClassInfo);'


def read_value(ser, t, name, current="nullptr"):
    """An expression reading a value of t; objects come back as std::unique_ptr."""
    if t == "Binary":
        return f'{ser}.ReadBinary("{name}")'
    if is_enum(t):
        return f'static_cast<{t.name}>({ser}.ReadEnumerated("{name}", {enum_info(t)}))'
    if isinstance(t, str):
        return f'{ser}.{SCALARS[t][3]}("{name}")'
    if t.kind == "record":
        return f'{ser}.ReadStructAs<{t.name}>("{name}")'
    if current == "nullptr":
        return f'{ser}.ReadArrayAs<{t.name}>("{name}")'
    return f'{ser}.ReadArrayAs<{t.name}>("{name}", {current})'


def guid_literal(g):
    return "remoting::TROGuid{{" + ", ".join(f"0x{b:02X}" for b in g.bytes_le) + "}}"


def guid_comment(g):
    return "{" + str(g).upper() + "}"


class Unit:
    def __init__(self, lib, invokers=True):
        self.lib = lib
        self.invokers = invokers
        self.h, self.c = [], []

    # -- helpers
    def decls(self, kind):
        return self.lib.declared(kind)

    def ordered_records(self):
        out, seen = [], set()

        def visit(r):
            if r.name in seen or r.library is not self.lib:
                return
            if r.base is not None:
                visit(r.base)
            seen.add(r.name)
            out.append(r)
        for r in self.decls("record"):
            visit(r)
        return out

    def ordered_exceptions(self):
        out, seen = [], set()

        def visit(e):
            if e.name in seen or e.library is not self.lib:
                return
            if e.base is not None:
                visit(e.base)
            seen.add(e.name)
            out.append(e)
        for e in self.decls("exception"):
            visit(e)
        return out

    def ordered_services(self):
        out, seen = [], set()

        def visit(s):
            if s.name in seen or s.library is not self.lib:
                return
            if s.base is not None:
                visit(s.base)
            seen.add(s.name)
            out.append(s)
        for s in self.decls("service"):
            visit(s)
        return out

    # -- fragments
    def banner(self):
        text = (f"// Generated from {self.lib.name}.ifd by tools/ifdgen; do not edit.\n")
        self.h.append(text + "#pragma once\n")
        self.c.append(text)

    def includes(self):
        self.h.append("#include <cstdint>\n#include <memory>\n#include <optional>\n"
                      "#include <string>\n#include <string_view>\n\n"
                      '#include "remoting/uROArray.h"\n#include "remoting/uROEvents.h"\n'
                      '#include "remoting/uROException.h"\n#include "remoting/uROProxy.h"\n'
                      '#include "remoting/uROServer.h"\n#include "remoting/uROTypes.h"\n')
        for used in self.lib.used:
            self.h.append(f'#include "interfaces/{used.unit}.h"\n')
        self.h.append("\nnamespace kivo::interfaces {\n")
        self.h.append(f"\n// The library literal that every call and event of this unit carries.\n"
                      f'inline constexpr const char* {self.lib.name}_LibraryName = '
                      f'"{self.lib.name}";\n')
        self.c.append(f'#include "interfaces/{self.lib.unit}.h"\n\n#include <mutex>\n\n'
                      "namespace kivo::interfaces {\n")

    def forwards(self):
        names = [d.name for d in self.lib.decls if d.kind in ("record", "array")]
        if names:
            self.h.append("\n" + "".join(f"class {n};\n" for n in names))

    def enums(self):
        for e in self.decls("enum"):
            values = ", ".join(e.values)
            self.h.append(f"\nenum class {e.name} : std::int32_t {{ {values} }};\n"
                          f"extern const remoting::TROEnumInfo {enum_info(e)};\n")
            names = ", ".join(f'"{v}"' for v in e.values)
            self.c.append(f"\nstatic const char* const {e.name}_Values[] = {{{names}}};\n"
                          f'const remoting::TROEnumInfo {enum_info(e)}{{"{e.name}", {e.name}_Values}};\n')

    def field_accessors(self, f, mutable_ptr):
        t = f.type
        if is_object(t):
            ptr = mutable_ptr
            return (f"  // Created on first access.\n"
                    f"  {cpp_type(t)}& {f.name}() const;\n"
                    f"  void Set{f.name}({ptr}<{cpp_type(t)}> Value) {{ F{f.name} = "
                    f"std::move(Value); }}\n")
        ct = cpp_type(t)
        if isinstance(t, str) and SCALARS[t][5]:
            return (f"  const {ct}& {f.name}() const {{ return F{f.name}; }}\n"
                    f"  void Set{f.name}({ct} Value) {{ F{f.name} = std::move(Value); }}\n")
        return (f"  {ct} {f.name}() const {{ return F{f.name}; }}\n"
                f"  void Set{f.name}({ct} Value) {{ F{f.name} = Value; }}\n")

    def field_member(self, f, ptr):
        t = f.type
        if is_object(t):
            return f"  mutable {ptr}<{cpp_type(t)}> F{f.name};\n"
        if is_enum(t):
            return f"  {t.name} F{f.name}{{}};\n"
        default = SCALARS[t][1]
        return f"  {cpp_type(t)} F{f.name}{{{default or ''}}};\n"

    def getter_definitions(self, cls, fields, maker):
        out = []
        for f in fields:
            if is_object(f.type):
                ct = cpp_type(f.type)
                out.append(f"\n{ct}& {cls}::{f.name}() const {{\n"
                           f"  if (!F{f.name}) F{f.name} = {maker}<{ct}>();\n"
                           f"  return *F{f.name};\n}}\n")
        return "".join(out)

    def records(self):
        for r in self.ordered_records():
            base = r.base.name if r.base else "remoting::TROComplexType"
            h = [f"\nclass {r.name} : public {base} {{\n public:\n"
                 f"  static const remoting::TROTypeInfo ClassInfo;\n"
                 f"  const remoting::TROTypeInfo& ClassType() const override {{ return ClassInfo; }}\n"
                 f"  {r.name}();\n  ~{r.name}() override;\n"]
            for f in r.fields:
                h.append(self.field_accessors(f, "std::unique_ptr"))
            if r.fields:
                h.append("\n  void Assign(const remoting::TROComplexType& Source) override;\n"
                         "  void ReadComplex(remoting::TROSerializer& Serializer) override;\n"
                         "  void WriteComplex(remoting::TROSerializer& Serializer) const override;\n"
                         "  std::optional<remoting::TROVariant> GetFieldValue(std::string_view Name) const "
                         "override;\n\n protected:\n")
                for f in r.fields:
                    h.append(self.field_member(f, "std::unique_ptr"))
            h.append("};\n")
            self.h.append("".join(h))

            parent_info = f"&{r.base.name}::ClassInfo" if r.base else "nullptr"
            c = [f"\n// ---- {r.name}\n\nconst remoting::TROTypeInfo {r.name}::ClassInfo{{\"{r.name}\", "
                 f"{parent_info}, &remoting::TROCreateInstance<{r.name}>, remoting::TROTypeKind::Record}};\n\n"
                 f"{r.name}::{r.name}() = default;\n{r.name}::~{r.name}() = default;\n"]
            if r.fields:
                c.append(self.getter_definitions(r.name, r.fields, "std::make_unique"))
                c.append(self.record_assign(r, base))
                c.append(self.record_read(r, base))
                c.append(self.record_write(r, base))
                c.append(self.record_field_value(r, base))
            self.c.append("".join(c))

    def record_assign(self, r, base):
        lines = [f"\nvoid {r.name}::Assign(const remoting::TROComplexType& Source) {{\n",
                 f"  {base}::Assign(Source);\n",
                 "  if (!Source.ClassType().InheritsFrom(ClassInfo)) return;\n",
                 f"  const auto& src = static_cast<const {r.name}&>(Source);\n"]
        for f in r.fields:
            if is_object(f.type):
                lines.append(f"  {f.name}().Assign(src.{f.name}());\n")
            else:
                lines.append(f"  F{f.name} = src.F{f.name};\n")
        lines.append("}\n")
        return "".join(lines)

    def read_field(self, f):
        t = f.type
        if is_object(t) and not isinstance(t, str) and t.kind == "array":
            return f"  F{f.name} = {read_value('Serializer', t, f.name, f'std::move(F{f.name})')};\n"
        return f"  F{f.name} = {read_value('Serializer', t, f.name)};\n"

    def write_field(self, f):
        t = f.type
        value = f"&{f.name}()" if is_object(t) else f"F{f.name}"
        return "  " + write_value("Serializer", t, f.name, value) + "\n"

    def record_read(self, r, base):
        lines = [f"\nvoid {r.name}::ReadComplex(remoting::TROSerializer& Serializer) {{\n",
                 "  if (Serializer.RecordStrictOrder()) {\n"]
        if r.base:
            lines.append(f"    {base}::ReadComplex(Serializer);\n")
        lines += ["  " + self.read_field(f) for f in r.fields]
        lines.append("    return;\n  }\n")
        lines += [self.read_field(f) for f in r.binary_fields()]
        lines.append("}\n")
        return "".join(lines)

    def record_write(self, r, base):
        lines = [f"\nvoid {r.name}::WriteComplex(remoting::TROSerializer& Serializer) const {{\n",
                 "  if (Serializer.RecordStrictOrder()) {\n"]
        if r.base:
            lines.append(f"    {base}::WriteComplex(Serializer);\n")
        lines.append("    Serializer.ChangeClass(ClassInfo);\n")
        lines += ["  " + self.write_field(f) for f in r.fields]
        lines.append("    return;\n  }\n")
        lines += [self.write_field(f) for f in r.binary_fields()]
        lines.append("}\n")
        return "".join(lines)

    def record_field_value(self, r, base):
        lines = [f"\nstd::optional<remoting::TROVariant> {r.name}::GetFieldValue(std::string_view Name) "
                 "const {\n"]
        for f in r.fields:
            t = f.type
            if is_object(t):
                continue
            if is_enum(t):
                value = f"remoting::TROVariant::FromInteger(static_cast<std::int32_t>(F{f.name}))"
            elif t == "Variant":
                value = f"F{f.name}"
            else:
                value = f"remoting::TROVariant::{SCALARS[t][4]}(F{f.name})"
            lines.append(f'  if (Name == "{f.name}") return {value};\n')
        lines.append(f"  return {base}::GetFieldValue(Name);\n}}\n")
        return "".join(lines)

    def arrays(self):
        for a in self.decls("array"):
            e = a.element
            if isinstance(e, str):
                tmpl = f"remoting::TROScalarArray<{ELEMENTS[e]}>"
            elif e.kind == "enum":
                tmpl = f"remoting::TROScalarArray<remoting::TROEnumElement<{e.name}, {enum_info(e)}>>"
            else:
                tmpl = f"remoting::TRORecordArray<{e.name}>"
            self.h.append(f"\nclass {a.name} final : public {tmpl} {{\n public:\n"
                          f"  static const remoting::TROTypeInfo ClassInfo;\n"
                          f"  const remoting::TROTypeInfo& ClassType() const override "
                          f"{{ return ClassInfo; }}\n}};\n")
            self.c.append(f"\nconst remoting::TROTypeInfo {a.name}::ClassInfo{{\"{a.name}\", nullptr, "
                          f"&remoting::TROCreateInstance<{a.name}>, remoting::TROTypeKind::Array}};\n")

    def exceptions(self):
        for e in self.ordered_exceptions():
            base = e.base.name if e.base else "remoting::EROException"
            all_fields = e.all_fields()
            inherited = e.base.all_fields() if e.base else []
            params = ["const std::string& Message"] + [
                f"{self.exc_field_type(f)} {f.name} = {{}}" for f in all_fields]
            h = [f"\nclass {e.name} : public {base} {{\n public:\n"
                 f"  static const remoting::TROExceptionInfo ClassInfo;\n"
                 f"  const remoting::TROExceptionInfo& ClassType() const override {{ return ClassInfo; }}\n"
                 f"  explicit {e.name}({', '.join(params)});\n"]
            for f in e.fields:
                h.append(self.field_accessors(f, "std::shared_ptr"))
            if all_fields:
                h.append("  void ReadException(remoting::TROSerializer& Serializer) override;\n"
                         "  void WriteException(remoting::TROSerializer& Serializer) const override;\n")
            h.append("  [[noreturn]] void Raise() const override { throw *this; }\n")
            if e.fields:
                h.append("\n protected:\n")
                for f in e.fields:
                    h.append(self.field_member(f, "std::shared_ptr"))
            h.append("};\n")
            self.h.append("".join(h))

            parent = f"&{base}::ClassInfo"
            init = [f"{base}(Message" + "".join(f", std::move({f.name})" for f in inherited) + ")"]
            init += [f"F{f.name}(std::move({f.name}))" for f in e.fields]
            cparams = ["const std::string& Message"] + [
                f"{self.exc_field_type(f)} {f.name}" for f in all_fields]
            c = [f"\n// ---- {e.name}\n\nconst remoting::TROExceptionInfo {e.name}::ClassInfo{{\"{e.name}\", "
                 f"{parent}, &remoting::TROCreateException<{e.name}>}};\n\n"
                 f"{e.name}::{e.name}({', '.join(cparams)})\n    : {', '.join(init)} {{}}\n"]
            c.append(self.getter_definitions(e.name, e.fields, "std::make_shared"))
            if all_fields:
                c.append(f"\nvoid {e.name}::ReadException(remoting::TROSerializer& Serializer) {{\n")
                for f in all_fields:
                    if is_object(f.type):
                        c.append(f"  F{f.name} = {read_value('Serializer', f.type, f.name)};\n")
                    else:
                        c.append(f"  F{f.name} = {read_value('Serializer', f.type, f.name)};\n")
                c.append("}\n")
                c.append(f"\nvoid {e.name}::WriteException(remoting::TROSerializer& Serializer) const {{\n"
                         "  if (Serializer.RecordStrictOrder()) Serializer.ChangeExceptionClass("
                         "ClassInfo);\n")
                for f in all_fields:
                    c.append(self.write_field(f))
                c.append("}\n")
            self.c.append("".join(c))

    def exc_field_type(self, f):
        if is_object(f.type):
            return f"std::shared_ptr<{cpp_type(f.type)}>"
        return cpp_type(f.type)

    def interfaces(self):
        for s in self.ordered_services():
            base = f" : public virtual I{s.base.name}" if s.base else ""
            h = [f"\n// Service \"{s.name}\"; GUID {guid_comment(s.guid)}.\n"
                 f"class {s.interface}{base} {{\n public:\n"
                 f"  static constexpr remoting::TROGuid IID = {guid_literal(s.guid)};\n"]
            if not s.base:
                h.append(f"  virtual ~{s.interface}() = default;\n")
            for op in s.operations:
                h.append(f"  virtual {result_type(op)} {op.name}({signature(op)}) = 0;\n")
            h.append("};\n")
            self.h.append("".join(h))

    def proxies(self):
        for s in self.ordered_services():
            base = s.base.proxy if s.base else "remoting::TROProxy"
            self.h.append(
                f"\nclass {s.proxy} : public {base}, public virtual {s.interface} {{\n public:\n"
                f"  using {base}::{base.split('::')[-1]};\n"
                f"  static std::unique_ptr<remoting::TROProxy> CreateProxy(remoting::TROBinMessage& Message, "
                f"remoting::IROTransportChannel& Channel);\n"
                f"  std::string_view DefaultInterfaceName() const override "
                f"{{ return \"{s.name}\"; }}\n"
                + "".join(f"  {result_type(op)} {op.name}({signature(op)}) override;\n"
                          for op in s.operations)
                + "};\n")
            c = [f"\n// ---- {s.proxy}\n\nstd::unique_ptr<remoting::TROProxy> {s.proxy}::CreateProxy("
                 f"remoting::TROBinMessage& Message, remoting::IROTransportChannel& Channel) {{\n"
                 f"  return std::make_unique<{s.proxy}>(Message, Channel);\n}}\n"]
            for op in s.operations:
                c.append(self.proxy_operation(s, op))
            self.c.append("".join(c))

    def proxy_operation(self, s, op):
        # Out parameters are emptied before the request and filled only when the whole reply has
        # been read, so a failed call never leaves a value that looks valid.
        lines = [f"\n{result_type(op)} {s.proxy}::{op.name}({signature(op)}) {{\n"]
        for p in op.out_params():
            lines.append(f"  {p.name} = {{}};\n")
        lines.append(f'  TCall call(*this, {self.lib.name}_LibraryName, "{op.name}");\n')
        for p in op.in_params():
            lines.append("  " + write_value("call.Request()", p.type, p.name, p.name) + "\n")
        lines.append("  call.Dispatch();\n")
        if op.result is not None:
            lines.append(f"  auto Result = {read_value('call.Reply()', op.result.type, 'Result')};\n")
        outs = op.out_params()
        if len(outs) == 1:
            p = outs[0]
            lines.append(f"  {p.name} = {read_value('call.Reply()', p.type, p.name)};\n")
        else:
            for p in outs:
                lines.append(f"  auto {p.name}Read = {read_value('call.Reply()', p.type, p.name)};\n")
            for p in outs:
                lines.append(f"  {p.name} = std::move({p.name}Read);\n")
        if op.result is not None:
            lines.append("  return Result;\n")
        lines.append("}\n")
        return "".join(lines)

    def service_invokers(self):
        for s in self.ordered_services():
            inv = f"T{s.name}_Invoker"
            self.h.append(
                f"\n// Serves {s.interface} (inherited operations included) on a remoting::TROServer under "
                f"ServiceName;\n// Impl is borrowed and must outlive the registration.\n"
                f"class {inv} {{\n public:\n"
                f"  static void Register(remoting::TROServer& Server, {s.interface}& Impl,\n"
                f"                       std::string_view ServiceName = \"{s.name}\");\n}};\n")
            c = [f"\nvoid {inv}::Register(remoting::TROServer& Server, {s.interface}& Impl, "
                 f"std::string_view ServiceName) {{\n"]
            if s.base:
                c.append(f"  T{s.base.name}_Invoker::Register(Server, Impl, ServiceName);\n")
            for op in s.operations:
                c.append(self.server_operation(op))
            if not s.operations and not s.base:
                c.append("  (void)Server;\n  (void)Impl;\n  (void)ServiceName;\n")
            c.append("}\n")
            self.c.append("".join(c))

    def server_operation(self, op):
        body = []
        args = []
        for p in op.params:
            if p.direction == "in":
                body.append(f"        auto {p.name} = {read_value('Request', p.type, p.name)};\n")
                args.append(f"{p.name}.get()" if is_object(p.type) else p.name)
            else:
                if is_object(p.type):
                    body.append(f"        std::unique_ptr<{cpp_type(p.type)}> {p.name};\n")
                else:
                    body.append(f"        {cpp_type(p.type)} {p.name}{{}};\n")
                args.append(p.name)
        call = f"Impl.{op.name}({', '.join(args)})"
        if op.result is not None:
            body.append(f"        auto Result = {call};\n")
            value = "Result.get()" if is_object(op.result.type) else "Result"
            body.append("        " + write_value("Reply", op.result.type, "Result", value) + "\n")
        else:
            body.append(f"        {call};\n")
        for p in op.out_params():
            value = f"{p.name}.get()" if is_object(p.type) else p.name
            body.append("        " + write_value("Reply", p.type, p.name, value) + "\n")
        if not op.in_params():
            body.insert(0, "        (void)Request;\n")
        if op.result is None and not op.out_params():
            body.insert(0, "        (void)Reply;\n")
        return (f'  Server.AddOperation({self.lib.name}_LibraryName, ServiceName, "{op.name}",\n'
                f"                      [&Impl](remoting::TROSerializer& Request, remoting::TROSerializer& Reply) {{\n"
                + "".join(body) + "                      });\n")

    def sinks(self):
        for k in self.decls("sink"):
            intf, writer, inv = f"I{k.name}", f"T{k.name}_Writer", f"T{k.name}_Invoker"
            h = [f"\n// Event sink \"{k.name}\"; GUID {guid_comment(k.guid)}.\n"
                 f"class {intf} : public virtual remoting::IROEventSink {{\n public:\n"
                 f"  static constexpr remoting::TROGuid IID = {guid_literal(k.guid)};\n"]
            for ev in k.events:
                h.append(f"  virtual void {ev.name}({signature(ev)}) = 0;\n")
            h.append(f"}};\n\nclass {intf}_Writer {{\n public:\n"
                     f"  static constexpr remoting::TROGuid IID = {intf}::IID;\n"
                     f"  virtual ~{intf}_Writer() = default;\n")
            for ev in k.events:
                h.append(f"  virtual void {ev.name}({signature(ev, 'const remoting::TROGuid& Sender')}) = 0;\n")
            h.append(f"}};\n\n// Used by a server only.\n"
                     f"class {writer} final : public remoting::TROEventWriter, public {intf}_Writer {{\n"
                     f" public:\n  using remoting::TROEventWriter::TROEventWriter;\n"
                     f"  static std::unique_ptr<remoting::TROEventWriter> CreateWriter("
                     f"remoting::IROEventRepository& Repository);\n")
            for ev in k.events:
                h.append(f"  void {ev.name}({signature(ev, 'const remoting::TROGuid& Sender')}) override;\n")
            h.append(f"}};\n\nclass {inv} final : public remoting::TROEventInvoker {{\n public:\n"
                     f"  static const remoting::TROInvokerInfo ClassInfo;\n"
                     f"  bool Invoke(std::string_view EventName, remoting::TROSerializer& Message, "
                     f"remoting::IROEventSink& Target) override;\n")
            for ev in k.events:
                h.append(f"  void Invoke_{ev.name}(remoting::TROSerializer& Message, remoting::IROEventSink& Target);\n")
            h.append("};\n")
            self.h.append("".join(h))

            c = [f"\n// ---- {k.name}\n\nstd::unique_ptr<remoting::TROEventWriter> {writer}::CreateWriter("
                 f"remoting::IROEventRepository& Repository) {{\n"
                 f"  return std::make_unique<{writer}>(Repository);\n}}\n"]
            for ev in k.events:
                c.append(f"\nvoid {writer}::{ev.name}({signature(ev, 'const remoting::TROGuid& Sender')}) {{\n"
                         f'  TEvent event(*this, Sender, {self.lib.name}_LibraryName, "{k.name}", '
                         f'"{ev.name}");\n')
                for p in ev.params:
                    c.append("  " + write_value("event.Params()", p.type, p.name, p.name) + "\n")
                c.append("  event.Send();\n}\n")
            c.append(f"\nstatic std::unique_ptr<remoting::TROEventInvoker> Create{inv}() {{\n"
                     f"  return std::make_unique<{inv}>();\n}}\n"
                     f"const remoting::TROInvokerInfo {inv}::ClassInfo{{\"{k.name}\", &{intf}::IID, "
                     f"&Create{inv}}};\n"
                     f"\nbool {inv}::Invoke(std::string_view EventName, remoting::TROSerializer& Message, "
                     f"remoting::IROEventSink& Target) {{\n")
            for ev in k.events:
                c.append(f'  if (remoting::ROSameText(EventName, "{ev.name}")) {{\n'
                         f"    Invoke_{ev.name}(Message, Target);\n    return true;\n  }}\n")
            if not k.events:
                c.append("  (void)EventName;\n  (void)Message;\n  (void)Target;\n")
            c.append("  return false;\n}\n")
            for ev in k.events:
                c.append(f"\n// The objects read here are freed when this returns, also when the "
                         f"handler throws.\n"
                         f"void {inv}::Invoke_{ev.name}(remoting::TROSerializer& Message, "
                         f"remoting::IROEventSink& Target) {{\n")
                args = []
                for p in ev.params:
                    c.append(f"  auto {p.name} = {read_value('Message', p.type, p.name)};\n")
                    args.append(f"{p.name}.get()" if is_object(p.type) else p.name)
                if not ev.params:
                    c.append("  (void)Message;\n")
                c.append(f"  remoting::ROSinkCast<{intf}>(Target).{ev.name}({', '.join(args)});\n}}\n")
            self.c.append("".join(c))

    def registration(self):
        lib = self.lib
        reg, unreg = [], []
        for r in lib.registration["records"] + lib.registration["arrays"]:
            reg.append(f"  remoting::RegisterROClass({r.name}::ClassInfo);\n")
            unreg.append(f"  remoting::UnregisterROClass({r.name}::ClassInfo);\n")
        for e in lib.registration["exceptions"]:
            reg.append(f"  remoting::RegisterExceptionClass({e.name}::ClassInfo);\n")
            unreg.append(f"  remoting::UnregisterExceptionClass({e.name}::ClassInfo);\n")
        for s in lib.registration["proxies"]:
            reg.append(f"  remoting::RegisterProxyClass({s.interface}::IID, &{s.proxy}::CreateProxy);\n")
            unreg.append(f"  remoting::UnregisterProxyClass({s.interface}::IID);\n")
        for k in lib.registration["sinks"]:
            reg.append(f"  remoting::RegisterEventWriterClass(I{k.name}::IID, &T{k.name}_Writer::CreateWriter);\n"
                       f'  remoting::RegisterEventInvokerClass("{k.name}", T{k.name}_Invoker::ClassInfo);\n')
            unreg.append(f"  remoting::UnregisterEventWriterClass(I{k.name}::IID);\n"
                         f'  remoting::UnregisterEventInvokerClass("{k.name}");\n')
        for e in lib.registration["enums"]:
            reg.append(f"  remoting::RegisterEnumeration({enum_info(e)});\n")
            reg.extend(f'  remoting::RegisterEnumMapping("{e.name}", "{v}", "{v}");\n' for v in e.values)
            unreg.append(f'  remoting::UnregisterEnumMappings("{e.name}");\n'
                         f'  remoting::UnregisterEnumeration("{e.name}");\n')
        name = lib.unit
        self.h.append(f"\n// Registers the unit's classes with the runtime; runs once however often it"
                      f" is called\n// (a nesting counter), before any call or event.\n"
                      f"void {name}_Initialize();\n"
                      f"// Removes the registrations, in the same order, when the counter returns "
                      f"to zero.\nvoid {name}_Finalize();\n")
        self.c.append(f"\n// ---- registration\n\nnamespace {{\nstd::mutex g{name}Mutex;\n"
                      f"int g{name}Count = 0;\n}}  // namespace\n\n"
                      f"void {name}_Initialize() {{\n"
                      f"  std::lock_guard lock(g{name}Mutex);\n"
                      f"  if (g{name}Count++ != 0) return;\n" + "".join(reg) + "}\n\n"
                      f"void {name}_Finalize() {{\n"
                      f"  std::lock_guard lock(g{name}Mutex);\n"
                      f"  if (g{name}Count == 0 || --g{name}Count != 0) return;\n"
                      + "".join(unreg) + "}\n")

    def generate(self, split=False):
        self.banner()
        self.includes()
        self.forwards()
        self.enums()
        self.records()
        self.arrays()
        self.exceptions()
        if split:
            # The call side goes to a second source of its own, so that the two compile in
            # parallel: everything above is reached through the header only.
            data, self.c = self.c, []
            data.append(CLOSE_NAMESPACE)
            self.c.append(f"// Generated from {self.lib.name}.ifd by tools/ifdgen; do not edit.\n"
                          f'#include "interfaces/{self.lib.unit}.h"\n\n#include <mutex>\n\n'
                          "namespace kivo::interfaces {\n")
        self.interfaces()
        self.proxies()
        if self.invokers:
            self.service_invokers()
        self.sinks()
        self.registration()
        self.h.append(CLOSE_NAMESPACE)
        self.c.append(CLOSE_NAMESPACE)
        if split:
            return "".join(self.h), "".join(data), "".join(self.c)
        return "".join(self.h), "".join(self.c)


def generate_unit(lib, invokers=True):
    """The unit's header and source; without invokers the server side of its services is left
    out (a client that never serves them needs none)."""
    return Unit(lib, invokers).generate()


def generate_split_unit(lib, invokers=True):
    """The unit's header, its data-side source (enumerations, records, arrays, exceptions) and its
    call-side source (proxies, invokers, sinks, registration): one large unit as two translation
    units."""
    return Unit(lib, invokers).generate(split=True)


def generate_all(name, libs):
    """NAME.h/.cpp with Register<NAME>() and Unregister<NAME>(), which run the registration of
    the given units in the given order (units of other targets included)."""
    banner = "// Generated by tools/ifdgen; do not edit.\n"
    h = (banner + "#pragma once\n\n// Registers the generated units below in start-up order.\n"
         "namespace kivo::interfaces {\n\n"
         f"void Register{name}();\n"
         "// Removes their registrations, the last registered unit first.\n"
         f"void Unregister{name}();\n" + CLOSE_NAMESPACE)
    c = [banner, f'#include "interfaces/{name}.h"\n\n']
    c += [f'#include "interfaces/{lib.unit}.h"\n' for lib in libs]
    c.append(f"\nnamespace kivo::interfaces {{\n\nvoid Register{name}() {{\n")
    c += [f"  {lib.unit}_Initialize();\n" for lib in libs]
    c.append(f"}}\n\nvoid Unregister{name}() {{\n")
    c += [f"  {lib.unit}_Finalize();\n" for lib in reversed(libs)]
    c.append("}\n" + CLOSE_NAMESPACE)
    return h, "".join(c)
