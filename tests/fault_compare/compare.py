"""Sets the new build's fault figures beside the old build's, row by row, and prints every row
where the new build does worse: a test case that passed and now fails, fewer GOOD reads, more
connections, or a longer recovery. Exits 1 when there is any such row, else 2 when a row or test
program gave the new build no figures (it failed to run, or its peer is missing).

    compare.py --old DIR --new DIR [--outside FILE] [--all]

DIR holds, per test program, <program>.xml (the program's own report of its cases) and
<program>.out (its output, with the rows the fault tables print under FAULT_TABLE=1). FILE is
outside_rows.py's output. --all prints every row, not only the worse ones.
"""
import argparse
import glob
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

# Fake-clock tables are exact; rows measured on the real clock vary from run to run, so a row is
# worse only past these margins.
TABLE_GOOD_MARGIN = 0.005
OUTSIDE_RATIO_MARGIN = 0.05
OUTSIDE_DIALS_MARGIN = 2        # connections a minute, and a quarter more
OUTSIDE_RECOVER_MARGIN_S = 5.0  # seconds, and a quarter more

NUMBER = r"(-?[0-9.]+)"


def cases(folder):
    """{program.suite.case: "passed" | "failed" | "skipped"} from every report in the folder."""
    out = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        program = os.path.basename(path)[:-4]
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            out[program + " (report)"] = "failed"
            continue
        for case in root.iter("testcase"):
            name = "%s %s.%s" % (program, case.get("classname"), case.get("name"))
            if case.find("failure") is not None:
                out[name] = "failed"
            elif case.get("result") == "skipped" or case.find("skipped") is not None:
                out[name] = "skipped"
            else:
                out[name] = "passed"
    for path in sorted(glob.glob(os.path.join(folder, "*.status"))):
        program = os.path.basename(path)[:-7]
        text = open(path, encoding="utf-8").read().strip()
        if text != "0" and not any(k.startswith(program + " ") for k in out):
            out[program + " (did not run)"] = "failed: status " + text
    return out


def table_rows(folder):
    """{program row: {figure: value}} from the rows the fake-clock tables print."""
    rows = {}
    for path in sorted(glob.glob(os.path.join(folder, "*.out"))):
        program = os.path.basename(path)[:-4]
        for line in open(path, encoding="utf-8", errors="replace"):
            line = line.rstrip("\n")
            # The generic poller's table: "many-tag   3: during: R requests, G good a round,
            # C connections a minute; after: R, G, C"
            m = re.match(r"^\s*(one tag|many-tag|batch)\s+(\d+): during: " + NUMBER +
                         r" requests, " + NUMBER + r" good a round, " + NUMBER +
                         r" connections a minute; after: " + NUMBER + ", " + NUMBER + ", " +
                         NUMBER, line)
            if m:
                rows["%s %s fault %s" % (program, m.group(1), m.group(2))] = {
                    "requests during": float(m.group(3)), "good during": float(m.group(4)),
                    "dials during": float(m.group(5)), "requests after": float(m.group(6)),
                    "good after": float(m.group(7)), "dials after": float(m.group(8))}
                continue
            # Batches: "fault N for S s: during B batches, S single reads, G good a round,
            # C connections a minute; after ..." (during may be "-").
            m = re.match(r"^fault (\d+) for\s+(\d+) s: during (.*); after (.*)$", line)
            if m:
                figures = {}
                for when, text in (("during", m.group(3)), ("after", m.group(4))):
                    f = re.match(NUMBER + r" batches, " + NUMBER + r" single reads, " + NUMBER +
                                 r" good a round, " + NUMBER + r" connections a minute", text)
                    if f:
                        figures["requests " + when] = float(f.group(1)) + float(f.group(2))
                        figures["good " + when] = float(f.group(3))
                        figures["dials " + when] = float(f.group(4))
                rows["%s fault %s for %s s" % (program, m.group(1), m.group(2))] = figures
                continue
            # BACnet: "fault NN: during: R requests (M many), G good a round; after: R (M), G"
            m = re.match(r"^fault\s+(\d+): during: " + NUMBER + r" requests \(" + NUMBER +
                         r" many\), " + NUMBER + r" good a round; after: " + NUMBER + r" \(" +
                         NUMBER + r"\), " + NUMBER, line)
            if m:
                rows["%s fault %s" % (program, m.group(1))] = {
                    "requests during": float(m.group(2)), "good during": float(m.group(4)),
                    "requests after": float(m.group(5)), "good after": float(m.group(7))}
    return rows


def worse_table(figure, old, new):
    if figure.startswith("good"):
        return new < old - TABLE_GOOD_MARGIN
    if figure.startswith("dials"):
        return new > old + 0.05
    return False  # requests are shown, not judged: a rule may trade them for reads


def worse_outside(figure, old, new):
    if old is None or new is None:
        return new is None and old is not None
    if figure.startswith("ratio"):
        return new < old - OUTSIDE_RATIO_MARGIN
    if figure == "dials":
        return new > old * 1.25 + OUTSIDE_DIALS_MARGIN
    if figure == "recover":
        return new > old * 1.25 + OUTSIDE_RECOVER_MARGIN_S
    return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--old", required=True)
    parser.add_argument("--new", required=True)
    parser.add_argument("--outside")
    parser.add_argument("--all", action="store_true")
    args = parser.parse_args()

    lines = []  # (worse, row, figure, old, new)
    # What the new build was not measured on: a run that failed on both sides is no regression,
    # but it is no floor either, and must not pass as one.
    unmeasured = []

    old_cases, new_cases = cases(args.old), cases(args.new)
    for name in sorted(set(old_cases) | set(new_cases)):
        o, n = old_cases.get(name, "absent"), new_cases.get(name, "absent")
        bad = o == "passed" and n != "passed"
        if name.endswith(" (did not run)") and n != "absent":
            unmeasured.append(name)
        lines.append((bad, name, "test case", o, n))

    old_rows, new_rows = table_rows(args.old), table_rows(args.new)
    for row in sorted(set(old_rows) | set(new_rows)):
        o, n = old_rows.get(row, {}), new_rows.get(row, {})
        for figure in sorted(set(o) | set(n)):
            if figure not in o or figure not in n:
                lines.append((figure in o, row, figure, o.get(figure), n.get(figure)))
                continue
            lines.append((worse_table(figure, o[figure], n[figure]), row, figure, o[figure],
                          n[figure]))

    if args.outside:
        results = json.load(open(args.outside, encoding="utf-8"))
        old, new = results.get("old", {}), results.get("new", {})
        for row in sorted(set(old) | set(new)):
            o, n = old.get(row, {}), new.get(row, {})
            if "error" in o or "error" in n:
                lines.append(("error" in n and "error" not in o, "outside " + row, "run",
                              o.get("error", "ran"), n.get("error", "ran")))
            if "error" in n or "ratio1" not in n:
                unmeasured.append("outside " + row)
            for figure in ("ratio1", "ratio2", "dials", "recover"):
                if figure in o or figure in n:
                    lines.append((worse_outside(figure, o.get(figure), n.get(figure)),
                                  "outside " + row, figure, o.get(figure), n.get(figure)))

    shown = [l for l in lines if args.all or l[0]]
    width = max([len(l[1]) for l in shown] + [10])
    print("%-*s  %-16s  %12s  %12s" % (width, "row", "figure", "old", "new"))
    for bad, row, figure, o, n in shown:
        print("%-*s  %-16s  %12s  %12s%s" % (width, row, figure, o, n, "  WORSE" if bad else ""))
    worse = sum(1 for l in lines if l[0])
    print("%d rows compared, %d worse in the new build" % (len(lines), worse))
    for name in unmeasured:
        print("not measured: %s" % name)
    if worse:
        return 1
    return 2 if unmeasured else 0


if __name__ == "__main__":
    sys.exit(main())
