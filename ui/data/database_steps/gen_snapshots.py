#!/usr/bin/env python3
"""Turns the current tables (schema.txt) and their history (schema_history.txt) into the frozen
table snapshots of schema versions 2 to 15.

Every distinct column definition is written once and shared by every table of every version that
has an identical column; a snapshot table lists its columns by index into that pool. The build stops
on a malformed history.
"""
import os
import re
import sys

sys.dont_write_bytecode = True

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "database"))
import gen_schema  # noqa: E402

FIRST, LAST = 2, 15
# From this version on a column's definition is written as one literal constraint text.
LITERAL_FROM = 9
TOKEN = gen_schema.TOKEN


def fail(line_no, msg):
    sys.stderr.write(f"gen_snapshots: line {line_no}: {msg}\n")
    sys.exit(1)


def column(name, kind, flags, line_no):
    if kind not in gen_schema.KINDS:
        fail(line_no, f"unknown kind {kind}")
    c = {"name": name, "type": gen_schema.KINDS[kind][1], "null": False, "default": "",
         "constraint": "", "bool": kind == "bool"}
    place = None
    for flag in flags:
        key, _, value = flag.partition("=")
        if flag == "null":
            c["null"] = True
        elif key == "default" and value:
            c["default"] = value
        elif key == "constraint" and len(value) > 2 and value[0] == value[-1] == '"':
            c["constraint"] = value[1:-1]
        elif key == "after" and value:
            place = value
        elif flag == "first":
            place = ""
        else:
            fail(line_no, f"unknown flag {flag}")
    return c, place


def definition(c, literal):
    """The column's SQL definition in the form of its version."""
    parts = [f'"{c["name"]}"', c["type"], "NULL" if c["null"] else "NOT NULL"]
    if c["default"]:
        parts.append("DEFAULT " + c["default"])
    if c["bool"]:
        quoted = c["name"] if literal else f'"{c["name"]}"'
        parts.append(f"CHECK ({quoted} IN (0, 1))")
    if c["constraint"]:
        parts.append(c["constraint"])
    return " ".join(parts)


def current_tables(schema_path):
    """Version 15 as the current tables give it."""
    tables = {}
    order = []
    for t in gen_schema.parse(schema_path):
        cols = []
        for c in t["columns"]:
            cols.append({"name": c["name"], "type": gen_schema.KINDS[c["kind"]][1],
                         "null": c["null"], "default": c["default"],
                         "constraint": c["constraint"], "bool": c["kind"] == "bool"})
        keys = []
        if not t["pk_on_column"]:
            keys.append("PRIMARY KEY(" + ", ".join(t["pk"]) + ")")
        for u in t["unique"]:
            keys.append("UNIQUE(" + ", ".join(u) + ")")
        tables[t["name"]] = {"columns": cols, "keys": keys}
        order.append(t["name"])
    return tables, order


def parse_history(path):
    """{version: [(line_no, words, nested column lines)]}"""
    blocks = {}
    current = None
    for no, raw in enumerate(open(path, encoding="utf-8"), 1):
        stripped = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if not stripped.strip():
            continue
        words = TOKEN.findall(stripped)
        indent = len(raw) - len(raw.lstrip(" "))
        if indent == 0:
            if words[0] != "version" or len(words) != 2 or not words[1].isdigit():
                fail(no, "expected: version N")
            current = int(words[1])
            if not FIRST <= current < LAST or current in blocks:
                fail(no, f"bad version {current}")
            blocks[current] = []
        elif current is None:
            fail(no, "change before any version")
        elif indent == 2:
            blocks[current].append((no, words, []))
        else:
            if not blocks[current] or blocks[current][-1][1][0] != "table":
                fail(no, "column outside a table")
            blocks[current][-1][2].append((no, words))
    return blocks


def find(cols, name, no):
    for i, c in enumerate(cols):
        if c["name"] == name:
            return i
    fail(no, f"unknown column {name}")


def apply(tables, order, changes):
    tables = {k: {"columns": list(v["columns"]), "keys": list(v["keys"])} for k, v in tables.items()}
    order = list(order)
    for no, words, nested in changes:
        op = words[0]
        if op == "droptable":
            for t in words[1:]:
                if t not in tables:
                    fail(no, f"unknown table {t}")
                del tables[t]
                order.remove(t)
            continue
        if op == "order":
            if sorted(words[1:]) != sorted(order):
                fail(no, "order must name every table once")
            order = words[1:]
            continue
        if len(words) < 2:
            fail(no, "table missing")
        name = words[1]
        if op == "table":
            cols, keys = [], []
            for cno, cw in nested:
                if cw[0] in ("primary_key", "unique"):
                    keys.append(("PRIMARY KEY(" if cw[0] == "primary_key" else "UNIQUE(")
                                + ", ".join(cw[1:]) + ")")
                    continue
                c, _ = column(cw[0], cw[1] if len(cw) > 1 else "", cw[2:], cno)
                cols.append(c)
            if name not in tables:
                order.append(name)
            tables[name] = {"columns": cols, "keys": keys}
            continue
        if name not in tables:
            fail(no, f"unknown table {name}")
        t = tables[name]
        if op == "drop":
            for c in words[2:]:
                del t["columns"][find(t["columns"], c, no)]
        elif op == "set":
            c, _ = column(words[2], words[3], words[4:], no)
            t["columns"][find(t["columns"], words[2], no)] = c
        elif op == "add":
            c, place = column(words[2], words[3], words[4:], no)
            if any(x["name"] == c["name"] for x in t["columns"]):
                fail(no, f"column {c['name']} twice")
            if place is None:
                t["columns"].append(c)
            elif place == "":
                t["columns"].insert(0, c)
            else:
                t["columns"].insert(find(t["columns"], place, no) + 1, c)
        elif op == "keys":
            t["keys"] = []
        elif op in ("primary_key", "unique"):
            for c in words[2:]:
                find(t["columns"], c, no)
            t["keys"].append(("PRIMARY KEY(" if op == "primary_key" else "UNIQUE(")
                             + ", ".join(words[2:]) + ")")
        else:
            fail(no, f"unknown change {op}")
    return tables, order


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: gen_snapshots.py schema.txt schema_history.txt OUT_CC\n")
        sys.exit(1)
    tables, order = current_tables(sys.argv[1])
    history = parse_history(sys.argv[2])
    versions = {LAST: (tables, order)}
    for v in range(LAST - 1, FIRST - 1, -1):
        versions[v] = apply(*versions[v + 1], history.get(v, []))

    pool, index = [], {}

    def column_index(c, literal):
        key = (c["name"], c["type"], c["null"], c["default"], c["constraint"], c["bool"], literal)
        if key not in index:
            index[key] = len(pool)
            pool.append((c, literal))
        return index[key]

    out = ["// Generated by gen_snapshots.py from schema.txt and schema_history.txt. Do not edit.",
           '#include "ui/data/database_steps/snapshots.h"', "",
           "namespace corvane::database_steps::detail {", "", "namespace {", ""]
    body = []
    for v in range(FIRST, LAST + 1):
        tabs, tab_order = versions[v]
        entries = []
        for name in tab_order:
            t = tabs[name]
            idx = [column_index(c, v >= LITERAL_FROM) for c in t["columns"]]
            cid = f"k_v{v}_{name}_columns"
            body.append(f"constexpr uint16_t {cid}[] = {{" + ", ".join(map(str, idx)) + "};")
            kid = "{}"
            if t["keys"]:
                kid = f"k_v{v}_{name}_keys"
                body.append(f"constexpr std::string_view {kid}[] = {{"
                            + ", ".join(gen_schema.c_str(k) for k in t["keys"]) + "};")
            entries.append(f"    {{{gen_schema.c_str(name)}, {cid}, {kid}}},")
        body.append(f"constexpr TableData k_v{v}_tables[] = {{")
        body += entries
        body.append("};")
        body.append("")
    out.append("constexpr ColumnDef kColumns[] = {")
    for c, literal in pool:
        out.append(f'    {{{gen_schema.c_str(c["name"])}, {gen_schema.c_str(c["type"])}, '
                   f'{str(c["null"]).lower()}, {gen_schema.c_str(c["default"])}, '
                   f'{gen_schema.c_str(c["constraint"])}, {str(c["bool"]).lower()}, '
                   f'{str(literal).lower()},')
        out.append(f'     {gen_schema.c_str(definition(c, literal))}}},')
    out.append("};")
    out.append("")
    out += body
    out.append("constexpr std::span<const TableData> kVersions[] = {")
    for v in range(FIRST, LAST + 1):
        out.append(f"    k_v{v}_tables,")
    out.append("};")
    out += ["", "}  // namespace", "",
            "std::span<const ColumnDef> ColumnPool() { return kColumns; }", "",
            "std::span<const TableData> VersionTables(int version) {",
            f"  if (version < {FIRST} || version > {LAST}) return {{}};",
            f"  return kVersions[version - {FIRST}];",
            "}", "", "}  // namespace corvane::database_steps::detail", ""]
    text = "\n".join(out)
    try:
        with open(sys.argv[3], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[3], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
