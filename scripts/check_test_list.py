#!/usr/bin/env python3
"""Checks the tests ctest knows in a build tree: each has a label and a name that says what it is.

Each test folder gives its tests its kind as a label (add_test_folders in CMakeLists.txt), so
`ctest -L KIND` picks them; a test added outside such a folder would have none and be missed.
Each parameterised gtest suite names its cases (tests/sim/case_name.h): a case numbered by gtest
("Suite.Test/3") or one whose printed parameter ctest added ("  # GetParam() = 16-byte object
<...>") names nothing a reader can find.
Usage: check_test_list.py BUILD_DIR [CTEST]. Prints the labels in use; exit 1 naming every test
at fault, 2 when ctest cannot list the tree.
"""
import json
import re
import subprocess
import sys

NUMBERED = re.compile(r'/[0-9]+$')
PRINTED = re.compile(r'GetParam\(\)|-byte object <')


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit('usage: check_test_list.py BUILD_DIR [CTEST]')
    build, ctest = sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else 'ctest'
    run = subprocess.run([ctest, '--show-only=json-v1', '--test-dir', build], capture_output=True, text=True)
    try:
        tests = json.loads(run.stdout)['tests']
    except (ValueError, KeyError):
        print('check_test_list: ctest could not list %s: %s' % (build, run.stderr.strip()), file=sys.stderr)
        return 2
    if not tests:
        print('check_test_list: no tests in %s' % build, file=sys.stderr)
        return 2
    in_use = set()
    faults = []
    for t in tests:
        name = t['name']
        labels = next((p['value'] for p in t.get('properties', []) if p['name'] == 'LABELS'), [])
        in_use.update(labels)
        if not labels:
            faults.append('no label: %s' % name)
        if PRINTED.search(name):
            faults.append('a printed parameter in the name: %s' % name)
        elif NUMBERED.search(name):
            faults.append('a numbered case (no name generator): %s' % name)
    print('labels: ' + ' '.join(sorted(in_use)))
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
