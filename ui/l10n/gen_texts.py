#!/usr/bin/env python3
"""Turns the text tables into the catalogue's C++ source.

Each area of the program keeps its texts in a table of its own (texts.tsv, then texts/*.tsv); the tables are
merged here into one catalogue, and an id may appear in one table only. Every table is
tab-separated with the header "id en ru zh". Rows whose id starts with "ui_common."
belong to the shared package, which has English and Chinese only: their Russian cell is "-".
Every other row needs all three texts. The build stops on a malformed table.
"""
import re
import sys

SHARED = "ui_common."


def fail(msg):
    sys.stderr.write(f"gen_texts: {msg}\n")
    sys.exit(1)


def c_literal(text):
    out = ['"']
    for b in text.encode("utf-8"):
        ch = chr(b)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 0x20 <= b < 0x7F:
            out.append(ch)
        else:
            out.append("\\%03o" % b)  # octal escapes end after three digits, unlike \x
    out.append('"')
    return "".join(out)


def enum_name(ident):
    return "k" + ident[0].upper() + ident[1:]


def self_test():
    """Merges two tables, and refuses an id that two tables share and a table without header."""
    import contextlib
    import io
    import os
    import tempfile

    def write_table(path, body):
        with open(path, "w", encoding="utf-8") as f:
            f.write("id\ten\tru\tzh\n" + body)

    def run(*tables):
        app, shared, seen = [], [], {}
        err = io.StringIO()
        try:
            with contextlib.redirect_stderr(err):
                for t in tables:
                    read_table(t, app, shared, seen)
        except SystemExit:
            return None, err.getvalue()
        return [row[0] for row in app], ""

    with tempfile.TemporaryDirectory() as d:
        base, widgets, dup, bare = (os.path.join(d, n) for n in ("base", "widgets", "dup", "bare"))
        write_table(base, "close\tClose\tЗакрыть\t关闭\n")
        write_table(widgets, "cancel\tCancel\tОтмена\t取消\n")
        write_table(dup, "close\tShut\tЗакрыть\t关闭\n")
        with open(bare, "w", encoding="utf-8") as f:
            f.write("cancel\tCancel\tОтмена\t取消\n")
        ids, _ = run(base, widgets)
        assert ids == ["close", "cancel"], ids
        ids, err = run(base, dup)
        assert ids is None and "duplicate id close" in err and base in err, err
        ids, err = run(base, bare)
        assert ids is None and "first line" in err, err
    print("gen_texts self-test passed")


def main():
    if sys.argv[1:] == ["--self-test"]:
        self_test()
        return
    if len(sys.argv) < 4:
        fail("usage: gen_texts.py TABLE OUT_H OUT_CC [TABLE...]")
    out_h, out_cc = sys.argv[2], sys.argv[3]
    tables = [sys.argv[1]] + sys.argv[4:]
    app, shared, seen = [], [], {}
    for table in tables:
        read_table(table, app, shared, seen)
    write(out_h, out_cc, app, shared)


def read_table(table, app, shared, seen):
    with open(table, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if not lines or lines[0].split("\t") != ["id", "en", "ru", "zh"]:
        fail(f"{table}: the first line must be: id<TAB>en<TAB>ru<TAB>zh")
    for n, line in enumerate(lines[1:], start=2):
        if not line.strip():
            continue
        cells = line.split("\t")
        if len(cells) != 4:
            fail(f"{table}:{n}: {len(cells)} cells, want 4")
        ident, en, ru, zh = cells
        if ident in seen:
            fail(f"{table}:{n}: duplicate id {ident} (first in {seen[ident]})")
        seen[ident] = f"{table}:{n}"
        if ident.startswith(SHARED):
            name = ident[len(SHARED):]
            if ru != "-":
                fail(f"{table}:{n}: the shared package has no Russian texts; write -")
            ru = en
            rows = shared
        else:
            name = ident
            rows = app
        if not re.fullmatch(r"[a-z][A-Za-z0-9]*", name):
            fail(f"{table}:{n}: bad id {ident}")
        for lang, text in (("en", en), ("ru", ru), ("zh", zh)):
            if not text.strip():
                fail(f"{table}:{n}: empty {lang} text")
            if text.count("{") != text.count("}"):
                fail(f"{table}:{n}: unbalanced braces in the {lang} text")
        rows.append((name, en, ru, zh))


def write(out_h, out_cc, app, shared):
    with open(out_h, "w", encoding="utf-8") as h:
        h.write("// Generated from texts.tsv by gen_texts.py. Do not edit.\n#pragma once\n\n")
        h.write("#include <string_view>\n\nnamespace corvane::l10n {\n\n")
        for enum, rows in (("TextId", app), ("SharedTextId", shared)):
            h.write(f"enum class {enum} : int {{\n")
            for name, *_ in rows:
                h.write(f"  {enum_name(name)},\n")
            h.write("};\n")
            h.write(f"inline constexpr int k{enum}Count = {len(rows)};\n\n")
        h.write("struct TextRow {\n  std::string_view id, en, ru, zh;\n};\n")
        h.write("extern const TextRow kTextRows[kTextIdCount];\n")
        h.write("extern const TextRow kSharedTextRows[kSharedTextIdCount];\n\n")
        h.write("}  // namespace corvane::l10n\n")
    with open(out_cc, "w", encoding="utf-8") as cc:
        cc.write("// Generated from texts.tsv by gen_texts.py. Do not edit.\n")
        cc.write('#include "ui/l10n/texts_gen.h"\n\nnamespace corvane::l10n {\n\n')
        for var, count, rows in (("kTextRows", "kTextIdCount", app),
                                 ("kSharedTextRows", "kSharedTextIdCount", shared)):
            cc.write(f"const TextRow {var}[{count}] = {{\n")
            for name, en, ru, zh in rows:
                cc.write(f"    {{{c_literal(name)}, {c_literal(en)},\n     {c_literal(ru)},\n"
                         f"     {c_literal(zh)}}},\n")
            cc.write("};\n\n")
        cc.write("}  // namespace corvane::l10n\n")


main()
