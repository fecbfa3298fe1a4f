#!/usr/bin/env python3
"""Checks that every test ctest knows in a build tree has a label.

Each test folder gives its tests its kind as a label (add_test_folders in CMakeLists.txt), so
`ctest -L KIND` picks them; a test added outside such a folder would have none and be missed.
Usage: check_test_labels.py BUILD_DIR [CTEST]. Prints the labels in use; exit 1 naming every
test without a label, 2 when ctest cannot list the tree.
"""
import json
import subprocess
import sys


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit('usage: check_test_labels.py BUILD_DIR [CTEST]')
    build, ctest = sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else 'ctest'
    run = subprocess.run([ctest, '--show-only=json-v1', '--test-dir', build], capture_output=True, text=True)
    try:
        tests = json.loads(run.stdout)['tests']
    except (ValueError, KeyError):
        print('check_test_labels: ctest could not list %s: %s' % (build, run.stderr.strip()), file=sys.stderr)
        return 2
    if not tests:
        print('check_test_labels: no tests in %s' % build, file=sys.stderr)
        return 2
    in_use = set()
    unlabelled = []
    for t in tests:
        labels = next((p['value'] for p in t.get('properties', []) if p['name'] == 'LABELS'), [])
        if not labels:
            unlabelled.append(t['name'])
        in_use.update(labels)
    print('labels: ' + ' '.join(sorted(in_use)))
    for name in unlabelled:
        print('no label: %s' % name)
    return 1 if unlabelled else 0


if __name__ == '__main__':
    sys.exit(main())
