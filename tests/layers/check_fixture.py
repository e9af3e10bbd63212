#!/usr/bin/env python3
"""Runs script/check-layers on its fixture tree (tests/layers/fixture), which holds an
upward include and a cycle: the check must fail and name both, and nothing else."""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "script", "check-layers")
run = subprocess.run([sys.executable, CHECK, os.path.join(HERE, "fixture")], capture_output=True, text=True)
expected = ["base/bytes.h: includes runtime/options.h, from a layer base/ may not use",
            "include cycle: runtime/options -> runtime/paths -> runtime/options"]
if run.returncode != 1 or run.stdout.splitlines() != expected:
    print("check-layers on the fixture gave %d:\n%s%s" % (run.returncode, run.stdout, run.stderr))
    sys.exit(1)
