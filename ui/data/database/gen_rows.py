#!/usr/bin/env python3
"""Turns schema.txt and rows.txt into the row structs and companions of the UI database (a header).

Every table gets its companion (one `Value<T>` entry per column, `rowid` where the table has one,
`insert`, `copyWith`, `toColumns`, the text form); every table that rows.txt names with "row" gets
its row struct (fields, `map`, `toColumns`, `toCompanion`, the JSON form, and with "eq" equality,
hash and text form). The logic lives in row_codec.h; this writes the declarations it walks. The
build stops on a malformed description.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_schema  # noqa: E402

PLAIN = {"integer": "int64_t", "real": "double", "text": "std::string", "bool": "bool",
         "datetime": "DateTime", "blob": "Blob"}
INIT = {"int64_t": " = 0", "double": " = 0", "bool": " = false"}


def fail(no, msg):
    sys.stderr.write(f"gen_rows: line {no}: {msg}\n")
    sys.exit(1)


def cpp_type(c):
    if c["converter"]:
        conv = c["converter"]
        if conv == "AuthMethodIndex":
            conv = "AuthMethodIndexConverter"
        t = f"{conv}::Value"
    else:
        t = PLAIN[c["kind"]]
    return f"std::optional<{t}>" if c["null"] else t


def parse_rows(path, tables):
    by_name = {t["name"]: t for t in tables}
    rows = []
    for no, raw in enumerate(open(path, encoding="utf-8"), 1):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        words = line.split()
        if not raw.startswith(" "):
            if words[0] not in ("row", "hand") or len(words) < 3:
                fail(no, "expected: row|hand CLASS TABLE ...")
            if words[2] not in by_name:
                fail(no, f"unknown table {words[2]}")
            t = by_name[words[2]]
            cols = [c["name"] for c in t["columns"]]
            r = {"kind": words[0], "cls": words[1], "table": t, "date": "kMillis", "eq": False,
                 "fields": cols, "json": None, "keep_null": [], "omit_null": []}
            for flag in words[3:]:
                if flag == "eq":
                    r["eq"] = True
                elif flag in ("date=ms", "date=iso"):
                    r["date"] = "kMillis" if flag == "date=ms" else "kIso"
                else:
                    fail(no, f"unknown flag {flag}")
            rows.append(r)
            continue
        if not rows or rows[-1]["kind"] != "row":
            fail(no, "a row detail outside a generated row")
        r = rows[-1]
        cols = [c["name"] for c in r["table"]["columns"]]
        for c in words[1:]:
            if c not in cols:
                fail(no, f"unknown column {c}")
        if words[0] == "fields":
            if sorted(words[1:]) != sorted(cols):
                fail(no, "fields must name every column once")
            r["fields"] = words[1:]
        elif words[0] == "json":
            if sorted(words[1:]) != sorted(cols):
                fail(no, "json must name every column once")
            r["json"] = words[1:]
        elif words[0] in ("keep_null", "omit_null"):
            r[words[0]] += words[1:]
        else:
            fail(no, f"unknown detail {words[0]}")
    named = {r["table"]["name"] for r in rows}
    for t in tables:
        if t["name"] not in named:
            fail(0, f"table {t['name']} has no row class")
    return rows


def companion_name(t):
    return gen_schema.camel(t["name"], True) + "Companion"


def companion(t, index):
    name = companion_name(t)
    cols = t["columns"]
    out = [f"struct {name} {{"]
    for c in cols:
        out.append(f"  Value<{cpp_type(c)}> {gen_schema.camel(c['name'], False)};")
    if has_rowid(t):
        out.append("  Value<int64_t> rowid;")
    out.append("")
    out.append(f"  static constexpr std::string_view kClassName = \"{name}\";")
    out.append(f"  static const Table& table() {{ return AllTables()[{index}]; }}")
    fields = []
    for c in cols:
        f = gen_schema.camel(c["name"], False)
        fields.append(f"CompanionField<{name}, {cpp_type(c)}>{{\"{f}\", \"{c['name']}\", "
                      f"&{name}::{f}}}")
    if has_rowid(t):
        fields.append(f"CompanionField<{name}, int64_t>{{\"rowid\", \"rowid\", &{name}::rowid}}")
    out.append("  static constexpr auto Fields() {")
    out.append("    return std::tuple{" + ",\n                      ".join(fields) + "};")
    out.append("  }")
    required = [c for c in cols if c["required"]]
    args = ", ".join(f"{cpp_type(c)} {gen_schema.camel(c['name'], False)}" for c in required)
    sep = ", " if args else ""
    out.append("  // A new row: the columns required on insert given plainly, the others from `rest`.")
    out.append(f"  static {name} insert({args}{sep}{name} rest = {{}}) {{")
    for c in required:
        f = gen_schema.camel(c["name"], False)
        out.append(f"    rest.{f} = std::move({f});")
    out.append("    return rest;")
    out.append("  }")
    out.append(f"  {name} copyWith(const {name}& changes) const {{")
    out.append("    return detail::CompanionCopyWith(*this, changes);")
    out.append("  }")
    out.append("  quarl::Result<ValueSet> toColumns() const { return detail::CompanionColumns(*this); }")
    out.append("  std::string toString() const { return detail::CompanionToText(*this); }")
    out.append("};")
    return out


def single_int_key(t):
    pk = [c for c in t["columns"] if c["name"] in t["pk"]]
    return len(pk) == 1 and pk[0]["kind"] == "integer"


def has_rowid(t):
    return not single_int_key(t)


def row(r, index):
    t = r["table"]
    cls = r["cls"]
    cols = {c["name"]: c for c in t["columns"]}
    out = [f"struct {cls} {{"]
    for n in r["fields"]:
        c = cols[n]
        ty = cpp_type(c)
        # Every field starts from a known value: an enum column left to chance read as another
        # method in a row built field by field.
        out.append(f"  {ty} {gen_schema.camel(n, False)}{INIT.get(ty, '{}')};")
    out.append("")
    out.append(f"  static constexpr std::string_view kClassName = \"{cls}\";")
    out.append(f"  static constexpr DateJson kDateJson = DateJson::{r['date']};")
    out.append(f"  static const Table& table() {{ return AllTables()[{index}]; }}")

    def descriptors(order):
        items = []
        for n in order:
            c = cols[n]
            f = gen_schema.camel(n, False)
            flags = []
            if n in r["keep_null"]:
                flags.append("kKeepNull")
            if n in r["omit_null"]:
                flags.append("kOmitNull")
            flag = " | ".join(flags) if flags else "0"
            items.append(f"Field<{cls}, {cpp_type(c)}>{{\"{f}\", \"{n}\", &{cls}::{f}, {flag}}}")
        return "std::tuple{" + ",\n                      ".join(items) + "}"

    out.append("  static constexpr auto Fields() {")
    out.append(f"    return {descriptors(r['fields'])};")
    out.append("  }")
    out.append("  static constexpr auto JsonFields() {")
    out.append(f"    return {descriptors(r['json'] or r['fields'])};")
    out.append("  }")
    out.append(f"  static quarl::Result<{cls}> map(SQLite::Statement& row, std::string_view prefix = {{}}) {{")
    out.append(f"    return detail::MapRow<{cls}>(row, prefix);")
    out.append("  }")
    out.append("  // Leaves a null column out while `nullToAbsent` is set, writes NULL otherwise.")
    out.append("  quarl::Result<ValueSet> toColumns(bool nullToAbsent = true) const {")
    out.append("    return detail::RowColumns(*this, nullToAbsent);")
    out.append("  }")
    comp = companion_name(t)
    out.append("  // A null field gives an absent entry while `nullToAbsent` is set (a present NULL")
    out.append("  // otherwise), except where the table keeps its NULL.")
    out.append(f"  {comp} toCompanion(bool nullToAbsent = true) const {{")
    out.append(f"    {comp} c;")
    for n in r["fields"]:
        f = gen_schema.camel(n, False)
        if cols[n]["null"] and n not in r["keep_null"]:
            out.append(f"    if ({f} || !nullToAbsent) c.{f} = {f};")
        else:
            out.append(f"    c.{f} = {f};")
    out.append("    (void)nullToAbsent;")
    out.append("    return c;")
    out.append("  }")
    out.append("  nlohmann::ordered_json toJson() const { return detail::RowToJson(*this); }")
    out.append(f"  static quarl::Result<{cls}> fromJson(const nlohmann::ordered_json& j) {{")
    out.append(f"    return detail::RowFromJson<{cls}>(j);")
    out.append("  }")
    if r["eq"]:
        out.append("  std::string toString() const { return detail::RowText(*this); }")
        out.append(f"  bool operator==(const {cls}& o) const {{ return detail::RowEquals(*this, o); }}")
        out.append("  size_t hash() const { return detail::RowHash(*this); }")
    out.append("};")
    return out


def main():
    if len(sys.argv) != 4:
        sys.stderr.write("usage: gen_rows.py schema.txt rows.txt OUT_H\n")
        sys.exit(1)
    tables = gen_schema.parse(sys.argv[1])
    rows = parse_rows(sys.argv[2], tables)
    index = {t["name"]: i for i, t in enumerate(tables)}
    out = ["// Generated by gen_rows.py from schema.txt and rows.txt. Do not edit.", "#pragma once",
           "", '#include "ui/data/database/row_codec.h"', "", "namespace corvane::database {", ""]
    for t in tables:
        out += companion(t, index[t["name"]])
        out.append("")
    for r in rows:
        if r["kind"] == "row":
            out += row(r, index[r["table"]["name"]])
            out.append("")
    out += ["}  // namespace corvane::database", ""]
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
