#!/usr/bin/env python3
"""Checks the output of zimbrel --json: every line is one JSON object (parsed by Python's
own parser, which refuses anything but JSON, NaN and Infinity too), valid against the package's schema,
the run's object first, the end's last, and each of them once. Prints each object again
as one line of key=value pairs apart by tabs (nested keys joined by dots, values in
JSON, which has no tab of its own outside its strings' escapes) for the test
to look at; exits 1 with the reason otherwise, 77 where jsonschema is missing.

Usage: jsonlines.py SCHEMA OUTPUT"""
import json
import sys

try:
    import jsonschema
except ImportError:
    sys.exit(77)


def flat(value, prefix=""):
    if isinstance(value, dict):
        for key, inner in value.items():
            yield from flat(inner, prefix + key + ".")
    else:
        yield prefix[:-1] + "=" + json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator = jsonschema.Draft202012Validator(schema)
    with open(sys.argv[2], "rb") as f:
        data = f.read()
    if not data.endswith(b"\n"):
        sys.exit("the output does not end in a line end")
    objects = []
    for number, line in enumerate(data.split(b"\n")[:-1], 1):
        try:
            text = line.decode("utf-8")
            value = json.loads(text, parse_constant=lambda c: sys.exit("line %d: %s" % (number, c)))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            sys.exit("line %d is no JSON: %s: %r" % (number, e, line))
        if not isinstance(value, dict):
            sys.exit("line %d is no object" % number)
        errors = sorted(validator.iter_errors(value), key=lambda e: list(e.path))
        if errors:
            sys.exit("line %d is not valid: %s: %s" % (number, errors[0].message, text))
        objects.append(value)
    types = [o["type"] for o in objects]
    if len(types) < 2 or types[0] != "run" or types[-1] != "end":
        sys.exit("the objects are %s: not a run first and an end last" % types)
    if types.count("run") != 1 or types.count("end") != 1:
        sys.exit("the objects are %s: more than one run or end" % types)
    for o in objects:
        print("\t".join(flat(o)))


main()
