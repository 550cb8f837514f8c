#!/usr/bin/env python3
# The bounds a hosted workflow must set that actionlint does not ask for:
# python3 .ci/workflow-limits.py WORKFLOW... prints each one missing and exits 1 when
# one is: the token's `permissions` at the top, a `concurrency` that cancels a
# superseded run, and a `timeout-minutes` on every job (a reusable workflow's call
# takes the called jobs' own).
import sys

import yaml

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
for line in missing:
    print(line)
sys.exit(1 if missing else 0)
