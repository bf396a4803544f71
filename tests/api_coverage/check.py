#!/usr/bin/env python3
"""Checks that the tests see every answer the API description documents.

    check.py OPENAPI_JSON RECORDS_DIR TEST_LISTS_DIR

Lists every (operation, response) pair of docs/openapi.json, and every event
kind of a stream whose frames are documented as a choice of kinds (a oneOf of
objects told apart by a constant `type`), that no test received with a body
conforming to the description. The test processes write what they received
to RECORDS_DIR (tests/support/api_records.hpp); TEST_LISTS_DIR holds the
names of all tests of each test program, one file per program, written when
ctest loads the tests (the folder is emptied when the build is configured, so
the lists name only the programs of the build).

Only a run of the whole suite can show that an answer is never produced, so
the check judges only when every listed test ran in this ctest run: it then
exits 1 when anything is missing, 0 otherwise. After a partial run (ctest -R,
-E, a failed build) it prints how many tests ran and exits 77, which ctest
reports as skipped. Records last written before the lists (an earlier run's,
when the check runs without the fixture that empties RECORDS_DIR) are not
read.
"""
import json
import pathlib
import sys

SKIPPED = 77
METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def documented_answers(doc):
    answers = set()
    for path, item in doc["paths"].items():
        for method, op in item.items():
            if method not in METHODS:
                continue
            for key, response in op.get("responses", {}).items():
                # An answer that only a race between two requests produces
                # is documented but cannot be asked of a test on purpose.
                if response.get("x-korvend-race-only"):
                    continue
                answers.add("%s %s %s" % (method.upper(), path, key))
    return answers


def resolve(doc, schema):
    while isinstance(schema, dict) and "$ref" in schema:
        schema = doc["components"]["schemas"][schema["$ref"].rsplit("/", 1)[1]]
    return schema


def documented_kinds(doc):
    """(stream schema, kind) for every frame schema that is a choice of kinds."""
    kinds = set()
    streams = set()
    for item in doc["paths"].values():
        for method, op in item.items():
            if method not in METHODS:
                continue
            for response in op.get("responses", {}).values():
                stream = response.get("content", {}).get("text/event-stream", {})
                if "x-korvend-events" in stream:
                    streams.add(stream["x-korvend-events"])
    for name in sorted(streams):
        choices = resolve(doc, {"$ref": "#/components/schemas/" + name}).get("oneOf")
        if not choices:
            continue
        for choice in choices:
            kind = resolve(doc, choice).get("properties", {}).get("type", {}).get("const")
            if isinstance(kind, str):
                kinds.add("%s %s" % (name, kind))
    return kinds


def read_records(folder, since_ns):
    """What the record files written at or after `since_ns` hold."""
    tests, answers, frames = set(), set(), set()
    for path in sorted(pathlib.Path(folder).glob("*.records")):
        if path.stat().st_mtime_ns < since_ns:
            continue
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            fields = line.split("\t")
            if fields[0] == "test" and len(fields) == 2:
                tests.add(fields[1])
            elif fields[0] == "answer" and len(fields) == 2:
                answers.add(fields[1])
            elif fields[0] == "frame" and len(fields) == 3:
                frames.add("%s %s" % (fields[1], fields[2]))
    return tests, answers, frames


def listed_tests(folder):
    """The listed tests, and when the last list was written: ctest writes them
    all as it loads the tests, before it starts any."""
    names = set()
    written_ns = 0
    for path in sorted(pathlib.Path(folder).glob("*.txt")):
        written_ns = max(written_ns, path.stat().st_mtime_ns)
        for name in path.read_text(encoding="utf-8").splitlines():
            # ctest lists disabled tests but never runs them.
            if name and "DISABLED_" not in name:
                names.add(name)
    return names, written_ns


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    doc = json.loads(pathlib.Path(argv[1]).read_text(encoding="utf-8"))
    listed, loaded_ns = listed_tests(argv[3])
    ran, answers, frames = read_records(argv[2], loaded_ns)
    missing_answers = sorted(documented_answers(doc) - answers)
    missing_kinds = sorted(documented_kinds(doc) - frames)
    not_run = listed - ran
    if not listed or not_run:
        print("%d of %d tests ran in this run: documented answers are checked only when the "
              "whole suite runs (%d not seen so far)"
              % (len(listed & ran), len(listed), len(missing_answers) + len(missing_kinds)))
        return SKIPPED
    if not missing_answers and not missing_kinds:
        print("every documented answer and event kind was received by a test")
        return 0
    print("documented in docs/openapi.json but received by no test (cover each with a test "
          "that gets it, or remove it when the daemon never answers it):")
    for answer in missing_answers:
        print("  answer " + answer)
    for kind in missing_kinds:
        print("  event  " + kind)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
