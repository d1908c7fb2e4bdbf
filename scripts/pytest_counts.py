#!/usr/bin/python3
"""Prints how many tests each pytest run of a build directory's last ctest
run ran: ctest shows no output of a test that passed.

Usage: scripts/pytest_counts.py DIR

Reads DIR/pytest-*.xml, the JUnit reports that the pytest tests of
CMakeLists.txt write; the test scripts remove them before each ctest run, so
that none is left from an earlier one.
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

for path in sorted(glob.glob(os.path.join(sys.argv[1], "pytest-*.xml"))):
    name = os.path.basename(path)[len("pytest-"):-len(".xml")]
    try:
        suite = ET.parse(path).getroot()
    except ET.ParseError as e:
        print(f"    {name}: unreadable JUnit report ({e})")
        continue
    suite = suite if suite.tag == "testsuite" else suite.find("testsuite")
    n = {k: int(suite.get(k, 0)) for k in ("tests", "failures", "errors", "skipped")}
    passed = n["tests"] - n["failures"] - n["errors"] - n["skipped"]
    print(f"    {name}: {passed} passed, {n['failures']} failed, {n['errors']} errors,"
          f" {n['skipped']} skipped")
