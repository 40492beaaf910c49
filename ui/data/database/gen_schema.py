#!/usr/bin/env python3
"""Turns the schema description (schema.txt) into the C++ tables of schema.h.

For every table: its columns with kinds, defaults, constraints and converters, its keys and its
CREATE TABLE statement; for the database: the update rules, one per cascading foreign-key action.
The build stops on a malformed description.
"""
import re
import sys

KINDS = {
    "integer": ("kInteger", "INTEGER"),
    "real": ("kReal", "REAL"),
    "text": ("kText", "TEXT"),
    "bool": ("kBool", "INTEGER"),
    "datetime": ("kDateTime", "TEXT"),
    "blob": ("kBlob", "BLOB"),
}
TOKEN = re.compile(r'\S+?="[^"]*"|\S+')
CLIENT = {"now": "kNow", "empty": "kEmptyText", "false": "kFalse"}


def fail(line_no, msg):
    sys.stderr.write(f"gen_schema: line {line_no}: {msg}\n")
    sys.exit(1)


def camel(name, upper):
    parts = name.split("_")
    head = parts[0].capitalize() if upper else parts[0]
    return head + "".join(p.capitalize() for p in parts[1:])


def c_str(text):
    out = []
    for ch in text:
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        else:
            fail(0, f"non-ASCII text {text!r}")
    return '"' + "".join(out) + '"'


def parse(path):
    tables = []
    for no, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split("#", 1)[0].rstrip() if not raw.lstrip().startswith("#") else ""
        if not line.strip():
            continue
        words = TOKEN.findall(line)
        if not raw.startswith(" "):
            if words[0] != "table" or len(words) not in (2, 3):
                fail(no, "expected: table NAME [updated_at]")
            if len(words) == 3 and words[2] != "updated_at":
                fail(no, f"unknown table flag {words[2]}")
            t = {"name": words[1], "columns": [], "pk": [], "unique": []}
            if len(words) == 3:
                t["columns"].append({"name": "updated_at", "kind": "datetime", "null": True,
                                     "required": False, "default": "", "client": "now",
                                     "constraint": "", "converter": ""})
            t["updated_at"] = len(words) == 3
            tables.append(t)
            continue
        if not tables:
            fail(no, "column before any table")
        t = tables[-1]
        names = {c["name"] for c in t["columns"]}
        if words[0] in ("primary_key", "unique"):
            cols = words[1:]
            for c in cols:
                if c not in names:
                    fail(no, f"unknown column {c}")
            if words[0] == "primary_key":
                t["pk"] = cols
            else:
                t["unique"].append(cols)
            continue
        if len(words) < 2 or words[1] not in KINDS:
            fail(no, "expected: COLUMN KIND [flags]")
        if words[0] in names:
            fail(no, f"column {words[0]} twice")
        c = {"name": words[0], "kind": words[1], "null": False, "required": False, "default": "",
             "client": "", "constraint": "", "converter": ""}
        for flag in words[2:]:
            key, _, value = flag.partition("=")
            if flag == "null":
                c["null"] = True
            elif flag == "required":
                c["required"] = True
            elif key == "default" and value:
                c["default"] = value
            elif key == "client" and value in CLIENT:
                c["client"] = value
            elif key == "constraint" and len(value) > 2 and value[0] == value[-1] == '"':
                c["constraint"] = value[1:-1]
            elif key == "converter" and value:
                c["converter"] = value
            else:
                fail(no, f"unknown flag {flag}")
        t["columns"].append(c)
    for t in tables:
        declared = [c for c in t["columns"] if "PRIMARY KEY" in c["constraint"]]
        if declared:
            if t["pk"]:
                fail(0, f"{t['name']}: two primary keys")
            t["pk"] = [declared[0]["name"]]
            t["pk_on_column"] = True
        else:
            t["pk_on_column"] = False
        if not t["pk"]:
            fail(0, f"{t['name']}: no primary key")
    return tables


def column_sql(c):
    sql = f'"{c["name"]}" {KINDS[c["kind"]][1]} ' + ("NULL" if c["null"] else "NOT NULL")
    if c["default"]:
        sql += " DEFAULT " + c["default"]
    constraints = []
    if c["kind"] == "bool":
        constraints.append(f'CHECK ("{c["name"]}" IN (0, 1))')
    if c["constraint"]:
        constraints.append(c["constraint"])
    if constraints:
        sql += " " + " ".join(constraints)
    return sql


def table_sql(t):
    parts = [column_sql(c) for c in t["columns"]]
    if not t["pk_on_column"]:
        parts.append("PRIMARY KEY (" + ", ".join(f'"{n}"' for n in t["pk"]) + ")")
    for u in t["unique"]:
        parts.append("UNIQUE (" + ", ".join(f'"{n}"' for n in u) + ")")
    return f'CREATE TABLE IF NOT EXISTS "{t["name"]}" (' + ", ".join(parts) + ");"


REF = re.compile(r"REFERENCES (\w+) \((\w+)\)(.*)")


def update_rules(tables):
    names = {t["name"] for t in tables}
    rules = []
    for t in tables:
        for c in t["columns"]:
            m = REF.search(c["constraint"])
            if not m:
                continue
            target, actions = m.group(1), m.group(3)
            if target not in names:
                fail(0, f"{t['name']}.{c['name']} refers to unknown table {target}")
            if "ON DELETE CASCADE" in actions:
                rules.append((target, "kDelete", t["name"], "kDelete"))
            if "ON UPDATE CASCADE" in actions:
                rules.append((target, "kUpdate", t["name"], "kUpdate"))
    return rules


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: gen_schema.py schema.txt OUT_CC\n")
        sys.exit(1)
    tables = parse(sys.argv[1])
    out = ['// Generated by gen_schema.py from schema.txt. Do not edit.',
           '#include "ui/data/database/schema.h"', '', '#include <array>', '',
           'namespace corvane::database {', '', 'namespace {', '']
    for t in tables:
        n = t["name"]
        out.append(f"constexpr Column k_{n}_columns[] = {{")
        for c in t["columns"]:
            client = CLIENT.get(c["client"], "kNone")
            out.append(
                f'    {{{c_str(c["name"])}, {c_str(camel(c["name"], False))}, '
                f'Kind::{KINDS[c["kind"]][0]}, {str(c["null"]).lower()}, '
                f'{str(c["required"]).lower()}, {c_str(c["default"])}, ClientDefault::{client}, '
                f'{c_str(c["constraint"])}, {c_str(c["converter"])}}},')
        out.append("};")
        out.append(f"constexpr std::string_view k_{n}_pk[] = {{"
                   + ", ".join(c_str(x) for x in t["pk"]) + "};")
        for i, u in enumerate(t["unique"]):
            out.append(f"constexpr std::string_view k_{n}_unique{i}[] = {{"
                       + ", ".join(c_str(x) for x in u) + "};")
        if t["unique"]:
            out.append(f"constexpr std::span<const std::string_view> k_{n}_unique[] = {{"
                       + ", ".join(f"k_{n}_unique{i}" for i in range(len(t["unique"]))) + "};")
        out.append("")
    out.append(f"constexpr std::array<Table, {len(tables)}> kTables = {{{{")
    for t in tables:
        n = t["name"]
        pk_cols = [c for c in t["columns"] if c["name"] in t["pk"]]
        int_key = len(pk_cols) == 1 and pk_cols[0]["kind"] == "integer"
        unique = f"k_{n}_unique" if t["unique"] else "{}"
        out.append(
            f"    {{{c_str(n)}, {c_str(camel(n, False))}, {c_str(camel(n, True) + 'Table')}, "
            f"k_{n}_columns, k_{n}_pk, {unique}, {str(t['updated_at']).lower()}, "
            f"{str(not int_key).lower()},")
        out.append(f"     {c_str(table_sql(t))}}},")
    out.append("}};")
    out.append("")
    rules = update_rules(tables)
    out.append(f"constexpr UpdateRule kRules[] = {{")
    for r in rules:
        out.append(f'    {{{c_str(r[0])}, UpdateKind::{r[1]}, {c_str(r[2])}, UpdateKind::{r[3]}}},')
    out.append("};")
    out += ["", "}  // namespace", "",
            "std::span<const Table> AllTables() { return kTables; }",
            "std::span<const UpdateRule> UpdateRules() { return kRules; }", "",
            "}  // namespace corvane::database", ""]
    text = "\n".join(out)
    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
