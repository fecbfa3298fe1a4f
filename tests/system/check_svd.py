#!/usr/bin/env python3
"""Checks a CMSIS-SVD file against the register declarations it was made from.

Usage: check_svd.py FILE.svd DECLARATIONS.json
The declarations (written by the system test from the models' register tables) list every
register block by base address: its size, and each register's name, offset, reset value and
fields, either by name (as declared) or as the masks of each access kind. Exit 0 when the SVD
is well-formed and says exactly that; otherwise each difference on stderr and exit 1.
"""
import json
import sys
import xml.etree.ElementTree as ET

# The SVD access of each kind of field, with what a write or a read does beyond it.
KINDS = {
    'rw': ('read-write', None, None), 'model': ('read-write', None, None), 'unimp': ('read-write', None, None),
    'ro': ('read-only', None, None), 'cor': ('read-only', None, 'clear'), 'wo': ('write-only', None, None),
    'w1c': ('read-write', 'oneToClear', None), 'w1s': ('read-write', 'oneToSet', None),
    'w0c': ('read-write', 'zeroToClear', None),
}


def text(elem, tag):
    child = elem.find(tag)
    return None if child is None else child.text


def number(s):
    return int(s, 0)


def main():
    svd_path, decl_path = sys.argv[1:3]
    errors = []
    try:
        root = ET.parse(svd_path).getroot()
    except ET.ParseError as e:
        print('check_svd: %s is not well-formed: %s' % (svd_path, e), file=sys.stderr)
        return 1
    declared = json.load(open(decl_path))
    if root.tag != 'device' or text(root, 'name') is None:
        errors.append('the root is not a <device> with a <name>')
    found = {}
    names = set()
    for p in root.findall('./peripherals/peripheral'):
        name = text(p, 'name')
        if name in names:
            errors.append('peripheral %s appears twice' % name)
        names.add(name)
        found[number(text(p, 'baseAddress'))] = p
    if len(found) != len(declared):
        errors.append('%d peripherals, %d blocks declared' % (len(found), len(declared)))
    for block in declared:
        base = block['base']
        p = found.get(base)
        if p is None:
            errors.append('no peripheral at 0x%08x (%s)' % (base, block['name']))
            continue
        where = text(p, 'name')
        if number(text(p, './addressBlock/size')) != block['size']:
            errors.append('%s: address block of %s bytes, declared %d' % (where, text(p, './addressBlock/size'),
                                                                        block['size']))
        regs = p.findall('./registers/register')
        if len(regs) != len(block['registers']):
            errors.append('%s: %d registers, %d declared' % (where, len(regs), len(block['registers'])))
        by_offset = {number(text(r, 'addressOffset')): r for r in regs}
        for d in block['registers']:
            r = by_offset.get(d['offset'])
            at = '%s.%s' % (where, d['name'])
            if r is None:
                errors.append('%s: no register at offset 0x%x' % (at, d['offset']))
                continue
            if text(r, 'name') != d['name']:
                errors.append('%s: named %s' % (at, text(r, 'name')))
            if number(text(r, 'resetValue')) != d['reset']:
                errors.append('%s: reset value %s, declared 0x%08x' % (at, text(r, 'resetValue'), d['reset']))
            fields = [(text(f, 'name'), int(text(f, 'bitOffset')), int(text(f, 'bitWidth')), text(f, 'access'),
                       text(f, 'modifiedWriteValues'), text(f, 'readAction')) for f in r.findall('./fields/field')]
            used = 0
            for name, pos, width, *_ in fields:
                mask = ((1 << width) - 1) << pos
                if pos + width > 32 or used & mask:
                    errors.append('%s.%s: bits %d..%d overlap or pass bit 31' % (at, name, pos, pos + width - 1))
                used |= mask
            if len({f[0] for f in fields}) != len(fields):
                errors.append('%s: two fields of one name' % at)
            reads = not fields or any(f[3] != 'write-only' for f in fields)
            writes = not fields or any(f[3] != 'read-only' for f in fields)
            want = 'read-write' if reads and writes else 'read-only' if reads else 'write-only'
            if text(r, 'access') != want:
                errors.append('%s: access %s, its fields make it %s' % (at, text(r, 'access'), want))
            if 'fields' in d:
                expect = [(f['name'], f['pos'], f['width']) + KINDS[f['access']] for f in d['fields']]
                if fields != expect:
                    errors.append('%s: fields\n  %s\ndeclared\n  %s' % (at, fields, expect))
                continue

            def bits_of(signature):
                return sum(((1 << f[2]) - 1) << f[1] for f in fields if tuple(f[3:]) == signature)

            masks = d['masks']
            for kind in ('ro', 'cor', 'wo', 'w1c', 'w1s', 'w0c'):
                if bits_of(KINDS[kind]) != masks.get(kind, 0):
                    errors.append('%s: %s bits 0x%08x, declared 0x%08x' % (at, kind, bits_of(KINDS[kind]),
                                                                        masks.get(kind, 0)))
            # rw, model and unimp fields all read as read-write.
            rw = masks.get('rw', 0) | masks.get('model', 0) | masks.get('unimp', 0)
            if bits_of(KINDS['rw']) != rw:
                errors.append('%s: read-write bits 0x%08x, declared 0x%08x' % (at, bits_of(KINDS['rw']), rw))
    for e in errors:
        print('check_svd: ' + e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
