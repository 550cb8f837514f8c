#!/usr/bin/env python3
# The bounds a hosted workflow must set that actionlint does not ask for:
# python3 .ci/workflow-limits.py WORKFLOW... prints each one missing and exits 1 when
# one is: the token's `permissions` at the top, a `concurrency` that cancels a
# superseded run, a `timeout-minutes` on every job (a reusable workflow's call takes the
# called jobs' own), and no runner label whose retirement is announced, wherever the
# workflow names it (`runs-on`, or a matrix that feeds it).
import sys

import yaml

# Hosted runner labels that are gone or going, with what was said of each.
RETIRING = {
    "macos-12": "retired in December 2024",
    "macos-13": "retired in December 2025",
    "macos-13-xlarge": "retired in December 2025",
    "macos-14": "retirement announced once macos-26 came",
    "macos-14-large": "retirement announced once macos-26 came",
    "macos-14-xlarge": "retirement announced once macos-26 came",
    "macos-15-intel": "the last x86_64 image, retired in August 2027 after brownouts (runner-images#13045)",
    "macos-15": "expected to go in the second half of 2027, as macos-14 went once macos-26 came",
    "ubuntu-20.04": "retired in April 2025",
    "windows-2019": "retired in June 2025",
}


def strings(node):
    """Every string value under node, however deep."""
    if isinstance(node, str):
        yield node
    elif isinstance(node, dict):
        for value in node.values():
            yield from strings(value)
    elif isinstance(node, list):
        for value in node:
            yield from strings(value)


missing = []
for path in sys.argv[1:]:
    with open(path, encoding="utf-8") as file:
        workflow = yaml.safe_load(file)
    if "permissions" not in workflow:
        missing.append(f"{path}: no top-level permissions")
    concurrency = workflow.get("concurrency")
    if not (isinstance(concurrency, dict) and concurrency.get("cancel-in-progress")):
        missing.append(f"{path}: no concurrency that cancels a superseded run")
    for name, job in (workflow.get("jobs") or {}).items():
        if "uses" not in job and "timeout-minutes" not in job:
            missing.append(f"{path}: job {name} has no timeout-minutes")
        for label in strings([job.get("runs-on"), (job.get("strategy") or {}).get("matrix")]):
            if label in RETIRING:
                missing.append(f"{path}: job {name} runs on {label}: {RETIRING[label]}")
for line in missing:
    print(line)
sys.exit(1 if missing else 0)
