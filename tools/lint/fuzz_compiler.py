#!/usr/bin/env python3
"""Keeps the README's fuzzer build working without building the fuzzers (that takes too long for
every test run): the compiler the README's command names must be installed by the setup script,
compile a translation unit that includes common/log/log.h (std::source_location needs clang 15 or
later with libstdc++ 12), link a libFuzzer target, and compile the sources of common/crypto, which
every fuzz target links (the CPU feature names __builtin_cpu_supports takes differ between
compilers).

Usage: fuzz_compiler.py ROOT   (exit status 1 with the reason when the command would fail)
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

COMMAND = re.compile(r"CC=(\S+) CXX=(\S+) cmake -B build-fuzz -G Ninja -DKIVO_FUZZERS=ON")

HARNESS = """#include "common/log/log.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return size > 0 && data[0] == 0 ? 1 : 0;
}
"""


def fail(message):
    print("fuzz_compiler: " + message)
    return 1


def package_of(compiler):
    """The Debian package of a clang driver name: clang++-16 -> clang-16, clang++ -> clang."""
    m = re.fullmatch(r"clang(?:\+\+)?(-\d+)?", compiler)
    return "clang" + (m.group(1) or "") if m else None


def main(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    m = COMMAND.search(readme)
    if not m:
        return fail("README.md names no fuzzer build command of the form '" + COMMAND.pattern + "'")
    cc, cxx = m.group(1), m.group(2)
    with open(os.path.join(root, "scripts", "packages.txt"), encoding="utf-8") as f:
        packages = {line.strip() for line in f if line.strip() and not line.startswith("#")}
    for compiler in (cc, cxx):
        pkg = package_of(compiler)
        if pkg is None:
            return fail(f"{compiler}: not a clang driver (libFuzzer needs clang)")
        if pkg not in packages:
            return fail(f"{compiler} comes from {pkg}, which scripts/packages.txt does not install")
        if shutil.which(compiler) is None:
            return fail(f"{compiler} is not installed (scripts/setup installs {pkg})")
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "harness.cc")
        with open(src, "w", encoding="utf-8") as f:
            f.write(HARNESS)
        cmd = [cxx, "-std=c++20", "-I", root, "-fsanitize=fuzzer,address,undefined",
               "-fno-sanitize=function", src, "-o", os.path.join(tmp, "harness")]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            return fail(" ".join(cmd) + " failed:\n" + r.stdout + r.stderr)
        # The crypto package holds the code that asks the compiler about the CPU, in words one
        # clang knows and another does not: every fuzz target links it, so it must compile.
        crypto = os.path.join(root, "common", "crypto")
        for name in sorted(os.listdir(crypto)):
            if not name.endswith(".cc") or re.search(r"_(test|bench|fuzz)\.cc$", name):
                continue
            cmd = [cxx, "-std=c++20", "-I", root, "-fsyntax-only", os.path.join(crypto, name)]
            r = subprocess.run(cmd, capture_output=True, text=True)
            if r.returncode != 0:
                return fail(" ".join(cmd) + " failed:\n" + r.stdout + r.stderr)
    print(f"fuzz_compiler: {cxx} builds a libFuzzer target over common/log/log.h and compiles "
          "common/crypto")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print(__doc__)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
