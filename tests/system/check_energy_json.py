#!/usr/bin/env python3
"""Reads boardsim's --energy-json file: one "energy" object (to merge with other summaries), whose
components and states add up to the total and cover the simulated time, with a battery life."""
import json
import sys

doc = json.load(open(sys.argv[1]))
want_passes = int(sys.argv[2])
assert list(doc) == ['energy'], 'one top-level key, "energy": %s' % list(doc)
e = doc['energy']
assert e['exact'] is True, 'the account says its states do not sum to the total'
total = e['charge_c']
assert total > 0
parts = sum(c['charge_c'] for c in e['components'])
assert abs(parts - total) <= 1e-8 * total, 'components sum to %r, total %r' % (parts, total)
for c in e['components']:
    states = sum(s['charge_c'] for s in c['states'])
    assert abs(states - c['charge_c']) <= 1e-8 * total + 1e-15, c['name']
    time = sum(s['time_s'] for s in c['states'])
    assert abs(time - e['simulated_s']) < 1e-6, '%s: %r s in its states of %r s' % (c['name'], time, e['simulated_s'])
assert abs(e['average_ma'] - total / e['simulated_s'] * 1e3) < 1e-6 * e['average_ma']
assert e['loop']['passes'] == want_passes, e['loop']
names = {c['name'] for c in e['components']}
assert {'MCU core', 'radio', 'sensor'} <= names, names
b = e['battery']
assert b['capacity_mah'] > 0 and b['life_hours'] > 0 and b['source'], b
print('energy json ok: %.4f mA, %d passes, %d components, %.1f days' %
      (e['average_ma'], e['loop']['passes'], len(e['components']), b['life_days']))
