#!/usr/bin/env python3
"""Reads boardsim's output files as their readers would and fails on any that is cut short or
invalid: check_outputs.py [--result R --exit-code N] KIND=PATH ...

Kinds: json (the --json summary), junit, energy-json, fleet-json, svg, vcd, log (text lines). With
--result, each result file must state that result and exit code; JUnit must show an
interrupted run as an error."""
import json
import re
import sys
import xml.etree.ElementTree as ET


def fail(path, why):
    sys.exit('%s: %s' % (path, why))


def check_result(path, got_result, got_code, want):
    if want and (got_result, got_code) != want:
        fail(path, 'says %r, exit code %r; the run came to %r, exit code %r' % (got_result, got_code, *want))


def check_json(path, want):
    doc = json.load(open(path))
    check_result(path, doc['result'], doc['exit_code'], want)
    assert doc['steps'], 'no steps'


def check_energy(path, want):
    doc = json.load(open(path))
    assert list(doc) == ['energy'], list(doc)
    check_result(path, doc['energy']['result'], doc['energy']['exit_code'], want)


def check_fleet(path, want):
    doc = json.load(open(path))
    check_result(path, doc['fleet']['result'], doc['fleet']['exit_code'], want)


def check_junit(path, want):
    root = ET.parse(path).getroot()
    assert root.tag == 'testsuites', root.tag
    cases = root.findall('./testsuite/testcase')
    assert cases, 'no test case'
    errors = [e for c in cases for e in c.findall('error')]
    failures = [f for c in cases for f in c.findall('failure')]
    if want and want[0] == 'interrupted':
        assert any(e.get('type') == 'interrupted' for e in errors), 'no interrupted test case'
        assert root.get('errors') == str(len(errors)), (root.get('errors'), len(errors))
    if want and want[0] == 'passed':
        assert not errors and not failures, 'a passed run with failures or errors'


def check_svg(path, want):
    root = ET.parse(path).getroot()
    assert root.tag == '{http://www.w3.org/2000/svg}svg', root.tag
    assert root.findall('.//{http://www.w3.org/2000/svg}g'), 'no panels'


def check_vcd(path, want):
    text = open(path, encoding='ascii').read()
    assert text.endswith('\n'), 'the last line is cut'
    head, sep, body = text.partition('$enddefinitions $end\n')
    assert sep, 'no end of definitions'
    ids = set(re.findall(r'\$var wire 1 (\S+) ', head))
    assert ids, 'no wires'
    last = -1
    for line in body.splitlines():
        if line in ('$dumpvars', '$end'):
            continue
        if line.startswith('#'):
            stamp = int(line[1:])
            assert stamp >= last, 'time goes back at %r' % line
            last = stamp
            continue
        assert line[0] in '01z' and line[1:] in ids, 'not a value change: %r' % line
    assert body.splitlines()[-1].startswith('#'), 'no final time stamp'


def check_log(path, want):
    text = open(path, 'rb').read()
    assert text, 'empty'
    assert text.endswith(b'\n'), 'the last line is cut: %r' % text[-60:]


KINDS = {'json': check_json, 'junit': check_junit, 'energy-json': check_energy, 'fleet-json': check_fleet,
         'svg': check_svg, 'vcd': check_vcd, 'log': check_log}

args = sys.argv[1:]
want = None
if args[:1] == ['--result']:
    want = (args[1], int(args[3]))
    assert args[2] == '--exit-code'
    args = args[4:]
for arg in args:
    kind, _, path = arg.partition('=')
    try:
        KINDS[kind](path, want)
    except SystemExit:
        raise
    except Exception as e:  # any reader's failure is this file's
        fail(path, '%s: %s' % (type(e).__name__, e))
    print('ok %s %s' % (kind, path))
