#!/usr/bin/env python3
"""Checks that every quoted #include crosses only the arrows written in docs/architecture.md.

Its table between the markers "<!-- layers:begin -->" and "<!-- layers:end -->" names each part,
its folders and the parts it may include; that table is the one place the arrows are written down.
An include is resolved against the includer's own folder, then against every part's include roots
(any folder of a part). Exit 1 on a forbidden arrow or an
include that resolves to no part's header, or a part (other than a `tests_` row, which names test folders)
whose name is not a CMake target defined in its folders or above them; 2 on a table that cannot be read.
"""
import os
import re
import sys

# The project's root, or the one given as the only argument (the checker's own test uses a small tree).
ROOT = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = ('.h', '.hpp', '.c', '.cpp', '.cc', '.s', '.S')


def read_table(readme):
    text = open(readme, encoding='utf-8').read()
    m = re.search(r'<!-- layers:begin -->(.*?)<!-- layers:end -->', text, re.S)
    if not m:
        sys.exit('check_layers: no layers table in %s' % readme)
    parts = {}
    for line in m.group(1).splitlines():
        cells = [c.strip() for c in line.strip().strip('|').split('|')]
        if len(cells) != 3 or not cells[0].startswith('`'):
            continue
        name = cells[0].strip('`')
        folders = [f.strip('` ') for f in cells[1].split(',') if f.strip()]
        allowed = [a.strip('` ') for a in cells[2].split(',') if a.strip() not in ('', '-', '(nothing)')]
        parts[name] = (folders, set(allowed))
    for name, (_, allowed) in parts.items():
        for a in allowed:
            if a not in parts:
                sys.exit('check_layers: part %s may include unknown part %s' % (name, a))
    return parts


def part_of(path, parts):
    best, best_len = None, -1
    for name, (folders, _) in parts.items():
        for f in folders:
            if (path == f or path.startswith(f + '/')) and len(f) > best_len:
                best, best_len = name, len(f)
    return best


def include_roots(parts):
    roots = []
    for name, (folders, _) in parts.items():
        for f in folders:
            top = os.path.join(ROOT, f)
            for dirpath, dirnames, _ in os.walk(top):
                # Every folder of a part may be on an include path (public include/ and Inc/ folders,
                # a test's fakes); the build decides which are, this check which arrows exist.
                for d in dirnames:
                    roots.append((os.path.relpath(os.path.join(dirpath, d), ROOT), name))
            roots.append((f, name))
    return roots


TARGET = re.compile(r'^\s*(?:add_library|add_executable|firmware_layer)\s*\(\s*([A-Za-z0-9_]+)', re.M)


def targets_near(folder):
    """CMake targets defined in a part's folder, below it, or in the folders above it up to the root."""
    names = set()
    top = os.path.join(ROOT, folder)
    lists = [os.path.join(d, 'CMakeLists.txt') for d, _, _ in os.walk(top)]
    d = os.path.dirname(top)
    while len(d) >= len(ROOT):
        lists.append(os.path.join(d, 'CMakeLists.txt'))
        if d == ROOT:
            break
        d = os.path.dirname(d)
    for cm in lists:
        if os.path.isfile(cm):
            names |= set(TARGET.findall(open(cm, encoding='utf-8').read()))
    return names


def main():
    parts = read_table(os.path.join(ROOT, 'docs', 'architecture.md'))
    roots = include_roots(parts)
    bad = []
    for name, (folders, _) in parts.items():
        if name.startswith('tests_'):
            continue
        if not any(name in targets_near(f) for f in folders):
            bad.append('%s: no CMake target of that name in %s' % (name, ', '.join(folders)))
    checked = 0
    for name, (folders, allowed) in parts.items():
        for f in folders:
            for dirpath, _, files in os.walk(os.path.join(ROOT, f)):
                for fn in files:
                    if not fn.endswith(SOURCES):
                        continue
                    src = os.path.relpath(os.path.join(dirpath, fn), ROOT)
                    if part_of(src, parts) != name:
                        continue  # a sub-folder that is a part of its own
                    text = open(os.path.join(ROOT, src), encoding='utf-8', errors='replace').read()
                    for m in INCLUDE.finditer(text):
                        inc = m.group(1)
                        line = text.count('\n', 0, m.start()) + 1
                        checked += 1
                        local = os.path.normpath(os.path.join(os.path.dirname(src), inc))
                        if os.path.isfile(os.path.join(ROOT, local)):
                            target = part_of(local, parts)
                        else:
                            hits = {p for r, p in roots if os.path.isfile(os.path.join(ROOT, r, inc))}
                            if not hits:
                                target = None
                            elif name in hits:
                                target = name
                            else:
                                ok = sorted(hits & allowed)
                                target = ok[0] if ok else sorted(hits)[0]
                        if target is None:
                            bad.append('%s:%d: "%s" is no header of any part' % (src, line, inc))
                        elif target != name and target not in allowed:
                            bad.append('%s:%d: %s includes "%s" of %s, which is not on its list' %
                                       (src, line, name, inc, target))
    for b in bad:
        print(b)
    print('check_layers: %d includes in %d parts, %d outside the arrows' % (checked, len(parts), len(bad)))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
