#!/usr/bin/env python3
"""Checks that the runtime's layers depend on each other only as declared.

    check_layers.py --manifest <build>/layers/manifest.txt --platform platform [--nm nm]

The manifest (written by cmake/RuntimeLayers.cmake) has one line per layer,
lowest first: "<layer>: <dependencies> | <object files>". The build already
refuses an include of a layer a target does not link; this checks, for every
file under platform/, what the include paths cannot see:

  - the declared graph has no cycle;
  - no include of a layer outside the including layer's dependencies, also
    when it is spelled relative to the file ("../transport/session.h");
  - no public header (platform/include) includes an internal one;
  - no include cycle between files;
  - no object file of a layer refers to a symbol defined only in a layer
    outside its dependencies: the public C API is visible to every layer, so
    a call up the layers through it compiles, and only the objects show it.

Prints every violation and exits 1 when there is any, 2 on bad arguments.
"""

import argparse
import os
import re
import subprocess
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def read_manifest(path):
    layers = []  # in order, lowest first
    deps = {}
    objects = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line:
                continue
            m = re.match(r"^(\w+):([^|]*)\|(.*)$", line)
            if not m:
                raise ValueError(f"{path}:{number}: not '<layer>: <deps> | <objects>'")
            layer = m.group(1)
            layers.append(layer)
            deps[layer] = m.group(2).split()
            objects[layer] = m.group(3).split()
    return layers, deps, objects


def graph_errors(layers, deps):
    errors = []
    seen = set()
    for layer in layers:
        for dep in deps[layer]:
            if dep not in deps:
                errors.append(f"layer {layer}: depends on {dep}, which is no layer")
            elif dep not in seen:
                errors.append(f"layer {layer}: depends on {dep}, declared after it (layers are "
                              f"declared lowest first: a dependency upwards, or a cycle)")
        seen.add(layer)
    return errors


def closure(layers, deps):
    """Each layer with every layer it depends on, directly or not."""
    reach = {}
    for layer in layers:  # lowest first, so every dependency is done
        r = {layer}
        for dep in deps[layer]:
            r |= reach.get(dep, {dep})
        reach[layer] = r
    return reach


def source_files(platform):
    for directory, _, names in os.walk(platform):
        for name in sorted(names):
            if name.endswith((".h", ".cpp")):
                yield os.path.join(directory, name)


def resolve(platform, including, quote, spelled):
    """The file an include names, as the compiler finds it, or None."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(os.path.dirname(including), spelled))
    candidates.append(os.path.join(platform, spelled))
    candidates.append(os.path.join(platform, "include", spelled))
    for c in candidates:
        if os.path.isfile(c):
            return os.path.realpath(c)
    return None


def area_of(platform, path):
    """The top folder of platform/ a file lies in ("parcel", "include", ...)."""
    rel = os.path.relpath(path, platform)
    return rel.split(os.sep, 1)[0] if os.sep in rel else None


def find_cycles(edges):
    """The strongly connected components with more than one file, or a file
    including itself (Tarjan, iterative)."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    cycles = []
    counter = 0
    for start in edges:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1 or node in edges.get(node, ()):
                    cycles.append(sorted(component))
    return cycles


def include_errors(platform, layers, reach):
    errors = []
    edges = {}
    for path in source_files(platform):
        real = os.path.realpath(path)
        area = area_of(platform, real)
        edges.setdefault(real, set())
        with open(path, encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = resolve(platform, path, m.group(1), m.group(2))
                if target is None:
                    continue  # a system or generated header
                edges[real].add(target)
                to = area_of(platform, target)
                where = f"{os.path.relpath(path, platform)}:{number}"
                if area == "include" and to != "include":
                    errors.append(f"{where}: public header includes internal {m.group(2)}")
                elif area in reach and to in layers and to not in reach[area]:
                    errors.append(f"{where}: layer {area} includes {m.group(2)} of layer {to}, "
                                  f"not one of its dependencies")
    for component in find_cycles(edges):
        names = " -> ".join(os.path.relpath(p, platform) for p in component)
        errors.append(f"include cycle between files: {names}")
    return errors


def symbols(nm, path):
    """(defined, undefined) global symbol names of one object file."""
    out = subprocess.run([nm, "--format=posix", path], check=True, capture_output=True,
                         text=True).stdout
    defined, undefined = set(), set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind in "Uwv":  # lower-case w and v: weak, undefined here
            undefined.add(name)
        elif kind in "TDBRCVWui":  # upper case: global
            defined.add(name)
    return defined, undefined


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def symbol_errors(nm, layers, objects, reach):
    defined_in = {}
    undefined = {}
    for layer in layers:
        for path in objects[layer]:
            if not os.path.isfile(path):
                return [f"{path}: missing object file of layer {layer} (build first)"]
            d, u = symbols(nm, path)
            for name in d:
                defined_in.setdefault(name, set()).add(layer)
            undefined[(layer, path)] = u
    errors = []
    for (layer, path), names in sorted(undefined.items()):
        for name in sorted(names):
            owners = defined_in.get(name)
            if owners and not owners & reach[layer]:
                errors.append(f"{os.path.basename(path)}: layer {layer} uses {demangle(name)} "
                              f"of layer {', '.join(sorted(owners))}, not one of its dependencies")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--nm", default="nm")
    args = parser.parse_args()
    try:
        layers, deps, objects = read_manifest(args.manifest)
    except (OSError, ValueError) as e:
        print(f"check_layers: {e}", file=sys.stderr)
        return 2
    platform = os.path.realpath(args.platform)

    errors = graph_errors(layers, deps)
    reach = closure(layers, deps)
    errors += include_errors(platform, layers, reach)
    errors += symbol_errors(args.nm, layers, objects, reach)
    for e in errors:
        print(e)
    if not errors:
        print(f"layers: {' < '.join(layers)}: includes and symbols as declared")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
