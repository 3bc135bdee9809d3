#!/usr/bin/env python3
"""deb_depends.py DEPENDS SUITE=PACKAGES[,PACKAGES...]...

Checks that every clause of a Debian Depends field (DEPENDS: the field's
text) can be met in each suite, from the suite's binary package indices
(Packages files, deb-control(5) stanzas): some alternative of the clause
names a real package of the suite whose Version satisfies the relation, or
a package that Provides the name (a versioned Provides for a versioned
relation, as deb-control(5) and apt treat them). Prints one line per clause
and suite; exits 1 if any clause cannot be met in some suite."""
import re
import subprocess
import sys


def read_index(paths):
    real, provided = {}, {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            for stanza in f.read().split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
                name, version = fields.get("Package"), fields.get("Version")
                if not name or not version:
                    continue
                real.setdefault(name, []).append(version)
                for p in fields.get("Provides", "").split(","):
                    m = re.match(r"\s*([^\s(]+)\s*(?:\(=\s*([^)\s]+)\s*\))?", p)
                    if m and m.group(1):
                        provided.setdefault(m.group(1), []).append((name, m.group(2)))
    return real, provided


def satisfies(version, op, wanted):
    return subprocess.run(["dpkg", "--compare-versions", version, {"<<": "lt", "<=": "le", "=": "eq",
                           ">=": "ge", ">>": "gt"}[op], wanted]).returncode == 0


def met(alternative, real, provided):
    m = re.match(r"^([^\s(]+)\s*(?:\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?$", alternative.strip())
    if not m:
        raise SystemExit(f"deb_depends: cannot read the relation {alternative!r}")
    name, op, wanted = m.groups()
    for v in real.get(name, []):
        if not op or satisfies(v, op, wanted):
            return f"{name} {v}"
    for by, v in provided.get(name, []):
        if not op or (v and satisfies(v, op, wanted)):
            return f"{name} provided by {by}"
    return None


def main():
    depends, suites = sys.argv[1], sys.argv[2:]
    clauses = [c.strip() for c in depends.split(",") if c.strip()]
    failed = 0
    for spec in suites:
        suite, paths = spec.split("=", 1)
        real, provided = read_index(paths.split(","))
        for clause in clauses:
            found = None
            for alternative in clause.split("|"):
                found = met(alternative, real, provided)
                if found:
                    break
            if found:
                print(f"ok - {suite}: {clause} ({found})")
            else:
                print(f"FAILED - {suite}: no alternative of {clause} exists")
                failed += 1
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
