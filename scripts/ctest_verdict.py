#!/usr/bin/env python3
"""One line for a ctest run from its JUnit file: passed, skipped (grouped by the reason each test
gave) and failed, with the failed tests' names."""
import re
import sys
import xml.etree.ElementTree as ET


def reason(case):
    # GoogleTest prints "FILE:LINE: Skipped" and then the test's own message.
    out = case.findtext("system-out") or ""
    m = re.search(r"Skipped\s*\n(.+)", out)
    if m and m.group(1).strip():
        return m.group(1).strip()
    skipped = case.find("skipped")
    message = skipped.get("message", "") if skipped is not None else ""
    return message.strip() or "no reason given"


def short(text, width=70):
    return text if len(text) <= width else text[: width - 1] + "…"


def main(build, path):
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print(f"{build}: no test results ({e})")
        return
    passed, failed, skipped = 0, [], {}
    for case in cases:
        status = case.get("status", "")
        if status == "run" and case.find("failure") is None and case.find("error") is None:
            passed += 1
        elif status in ("notrun", "disabled") or case.find("skipped") is not None:
            skipped.setdefault(reason(case), []).append(case.get("name", "?"))
        else:
            failed.append(case.get("name", "?"))
    reasons = sorted(skipped.items(), key=lambda kv: -len(kv[1]))
    why = "; ".join(f"{len(names)} {short(r)}" for r, names in reasons)
    count = sum(len(v) for v in skipped.values())
    print(f"{build}: {passed} passed, {count} skipped{f' ({why})' if why else ''}, {len(failed)} failed")
    for why, names in reasons:
        print(f"  skipped {len(names)}: {why} ({', '.join(names[:3])}{', ...' if len(names) > 3 else ''})")
    for name in failed:
        print(f"  failed: {name}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
