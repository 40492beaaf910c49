#!/usr/bin/python3
"""A stand-in for gnome-terminal in the desktop's tests: records its argument vector (after the
program name) as one JSON array in the file that KIVO_TERMINAL_LOG names, runs nothing, and exits
0."""

import json
import os
import sys

with open(os.environ["KIVO_TERMINAL_LOG"], "w") as f:
    json.dump(sys.argv[1:], f)
