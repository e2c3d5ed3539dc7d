#!/usr/bin/env python3
"""Checks the quoted #include lines of the runtime, its tests and the program
against the include graphs of the runtime's areas and of the program's
folders, and each area's and folder's CMake link line against what it
includes.

An arrow of the graph means "may include the public headers of". An area
always reaches its own headers; a private header (runtime/src/<area>/...) is
never reached from another area, and a public header includes only public
ones. Tests, benchmarks and fuzz targets may include any runtime header, the
test support any runtime header, the program (src/, tests/, and the
application base it links, runtime/src/ui/qel_app with its headers in
runtime/include/qel/ui/qel_app) anything but the test support. A folder
under runtime/src that is not an area of the graph is an error, so that a
new area states its arrows here first.

Each area's target_link_libraries(qel_<area> ...) must name exactly the areas
it includes: PUBLIC those its public headers include, PRIVATE those only its
sources include.

The program's own sources live in the folders of PROGRAM_GRAPH under src/
(none directly in src/); a folder includes its own files, the folders its
arrows name, and any public header of the runtime. Its
sorvane_add_folder(<folder> ... USES ...) must name exactly the folders its
sources include. The application base may not include the program's folders.

Usage: scripts/check_includes.py [source root]   (exit status 1 on a violation)
"""

import os
import re
import sys

# area -> areas whose public headers it may include.
GRAPH = {
    "core": [],
    "memory": ["core"],
    "filesystem": ["core"],
    "system": ["memory", "filesystem", "core"],
    # The video exports hand the runtime's graphics system to the guest, and
    # the kernel drives audio and input; none of the three includes kernel.
    "kernel": ["system", "memory", "filesystem", "core", "audio", "input", "graphics"],
    "ui": ["core"],
    "graphics": ["system", "memory", "ui", "core"],
    "audio": ["system", "memory", "core"],
    "input": ["ui", "core"],
}

# program folder -> program folders it may include; every folder also reaches
# the runtime's public headers. A lower folder that must reach a higher one
# declares an interface of its own that the higher one registers with.
# A sub-folder (renderer/scene) is a folder of its own with its own arrows;
# CMake links a folder and its sub-folders as one.
PROGRAM_GRAPH = {
    "capture": [],
    "capture/guest": ["capture"],
    "capture/stores": ["capture", "capture/guest"],
    "capture/recording": ["capture", "capture/guest", "capture/stores"],
    "capture/hooks": ["capture", "capture/guest", "capture/recording", "capture/stores"],
    "scene": ["capture", "capture/guest", "capture/hooks", "capture/recording"],
    "scene/diagnostics": ["capture", "capture/guest", "capture/hooks", "capture/recording",
                          "capture/stores", "scene"],
    "scene/frame": ["capture", "capture/guest", "capture/hooks", "capture/recording",
                    "capture/stores", "scene", "scene/diagnostics"],
    "scene/debug": ["capture", "capture/hooks", "capture/stores", "scene", "scene/diagnostics",
                    "scene/frame"],
    "renderer": ["scene", "capture", "capture/guest", "capture/hooks", "capture/recording",
                 "capture/stores", "renderer/hooks", "scene/diagnostics", "scene/frame"],
    "renderer/hooks": ["capture", "scene/frame"],
    "renderer/resources": ["capture", "capture/guest", "capture/hooks", "capture/recording",
                           "capture/stores", "renderer", "scene", "scene/frame"],
    "renderer/overlay": ["capture", "capture/hooks", "capture/recording", "capture/stores",
                         "renderer", "renderer/hooks", "renderer/resources", "scene",
                         "scene/frame"],
    "renderer/scene": ["capture/hooks", "capture/recording", "capture/stores", "renderer",
                       "renderer/hooks", "renderer/overlay", "renderer/resources", "scene",
                       "scene/frame"],
    "renderer/frame": ["capture", "capture/guest", "capture/hooks", "capture/recording",
                       "capture/stores", "renderer", "renderer/hooks", "renderer/overlay",
                       "renderer/resources", "renderer/scene", "scene", "scene/debug",
                       "scene/frame"],
    "vr": ["renderer", "scene", "capture", "renderer/hooks", "renderer/overlay"],
    "vr/body": ["vr", "renderer", "scene", "capture", "capture/guest", "capture/stores",
                "renderer/hooks", "scene/frame"],
    "vr/body/guest": ["capture", "renderer/hooks", "vr/body"],
    "vr/body/render": ["renderer/hooks", "vr/body", "vr/body/guest"],
    "vr/body/board": ["renderer/hooks", "scene/frame", "vr/body"],
    "vr/body/presentation": ["capture", "capture/stores", "renderer", "renderer/hooks",
                             "renderer/overlay", "renderer/resources", "renderer/scene", "scene",
                             "scene/frame", "vr", "vr/body", "vr/body/board", "vr/body/render"],
    "install": [],
    "tools": [],
    "app": ["capture", "scene", "renderer", "vr", "vr/body", "install", "tools", "renderer/hooks",
            "renderer/resources", "renderer/overlay", "renderer/scene", "renderer/frame",
            "capture/guest", "capture/stores", "capture/recording", "capture/hooks",
            "vr/body/render", "vr/body/board", "vr/body/guest", "vr/body/presentation",
            "scene/diagnostics", "scene/frame", "scene/debug"],
}

SOURCE_SUFFIXES = (".h", ".cc", ".inc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LINK_CALL = re.compile(r"target_link_libraries\s*\(\s*(qel_\w+)(.*?)\)", re.S)
FOLDER_CALL = re.compile(r"sorvane_add_folder\s*\(\s*([\w/]+)(.*?)\)", re.S)


# The application base and entry: built beside the runtime's areas but
# linked only by the program (and its tests), so it counts as the program.
APP_FOLDERS = ("runtime/src/ui/qel_app/", "runtime/include/qel/ui/qel_app/")


def program_folder_of(path):
    """The PROGRAM_GRAPH folder of a path under src/, "" for a file directly
    in src/, None for a folder outside the graph."""
    rest = path[len("src/"):]
    if "/" not in rest:
        return ""
    for folder in sorted(PROGRAM_GRAPH, key=len, reverse=True):
        if rest.startswith(folder + "/"):
            return folder
    return None


def unit_of(path):
    """(kind, area, is_public_header) of a file given relative to the root;
    for the program, area is its folder (None for the application base)."""
    parts = path.split("/")
    if path.startswith(APP_FOLDERS):
        return "program", None, False
    if parts[0] == "runtime":
        if parts[1] == "src" and len(parts) > 3:
            return "area", parts[2], False
        if parts[1] == "include" and len(parts) > 4 and parts[2] == "qel":
            return "area", parts[3], True
        if parts[1] == "tests":
            return ("support" if parts[2] == "support" else "tests"), None, False
        if parts[1] in ("bench", "fuzz"):
            return "tests", None, False
    if parts[0] == "src":
        return "program", program_folder_of(path), False
    if parts[0] == "tests":
        return "tests", None, False
    return None, None, False


def target_of(root, including, spelled):
    """(kind, area) that an include spelling names."""
    parts = spelled.split("/")
    if parts[0] == "qel" and len(parts) > 2:
        return "public", parts[1]
    if parts[0] == "qel_test":
        return "support", None
    if parts[0] == "qel_bench":
        return "bench", None
    if os.path.exists(os.path.join(root, "src", spelled)):
        folder = program_folder_of("src/" + spelled)
        if folder:
            return "folder", folder
    beside = os.path.normpath(os.path.join(os.path.dirname(including), spelled))
    if os.path.exists(os.path.join(root, beside)):
        # Spelled relative to the including file: what counts is where it lies.
        kind, area, public_header = unit_of(beside)
        if kind == "program" and area:
            return "folder", area
        if kind == "area":
            return ("public" if public_header else "private"), area
        return "local", None
    if len(parts) > 1 and os.path.isdir(os.path.join(root, "runtime", "src", parts[0])):
        return "private", parts[0]
    return "outside", None


def check_include(unit, target):
    """The broken rule, or None."""
    kind, area, public_header = unit
    target_kind, target_area = target
    if target_kind in ("local", "outside"):
        return None
    if target_kind in ("public", "private") and target_area not in GRAPH:
        return f"{target_area} is not an area of the include graph"
    if kind == "tests":
        return None
    if kind == "program":
        if target_kind in ("support", "bench"):
            return "the program may not include test or benchmark helpers"
        if target_kind == "private" and area is not None:
            return f"the program may not include private headers of {target_area}"
        if target_kind != "folder" or target_area == area:
            return None
        if area is None:
            return f"the application base may not include the program's folder {target_area}"
        if target_area in PROGRAM_GRAPH[area]:
            return None
        allowed = ", ".join(PROGRAM_GRAPH[area]) or "no other folder"
        return f"{area} may not include {target_area} ({area} may include: {allowed})"
    if kind == "support":
        if target_kind == "folder":
            return "the test support may not include the program"
        return "the test support may not include benchmark helpers" if target_kind == "bench" else None
    # An area.
    if target_kind == "folder":
        return f"{area} may not include the program"
    if target_kind in ("support", "bench"):
        return f"{area} may not include test or benchmark helpers"
    if target_kind == "private":
        if target_area != area:
            return f"{area} may not include private headers of {target_area}: only public headers cross areas"
        if public_header:
            return "a public header may include only public headers"
        return None
    if target_area == area or target_area in GRAPH[area]:
        return None
    allowed = ", ".join(GRAPH[area]) or "no other area"
    return f"{area} may not include {target_area} ({area} may include: {allowed})"


def source_files(root):
    for top in ("runtime", "src", "tests"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in ("corpus",))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root)


def link_lines(cmake_file, area):
    """{"PUBLIC": set, "PRIVATE": set} of the areas qel_<area> links."""
    links = {"PUBLIC": set(), "PRIVATE": set(), "INTERFACE": set()}
    with open(cmake_file, encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    for target, arguments in LINK_CALL.findall(text):
        if target != f"qel_{area}":
            continue
        keyword = "PUBLIC"
        for token in arguments.split():
            if token in links:
                keyword = token
            elif token.startswith("qel_") and token[4:] in GRAPH:
                links[keyword].add(token[4:])
    return links


def folder_uses(cmake_file, folder):
    """The USES of sorvane_add_folder(<folder> ...), or None without one."""
    with open(cmake_file, encoding="utf-8") as f:
        text = re.sub(r"#.*", "", f.read())
    for name, arguments in FOLDER_CALL.findall(text):
        if name != folder:
            continue
        uses, keyword = set(), None
        for token in arguments.split():
            if token in ("SOURCES", "USES", "PART_OF"):
                keyword = token
            elif keyword == "USES":
                uses.add(token)
        return uses
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    errors = []
    included = {area: {True: set(), False: set()} for area in GRAPH}
    folder_included = {folder: set() for folder in PROGRAM_GRAPH}
    src = os.path.join(root, "src")
    for folder, dirs, files in os.walk(src):
        dirs[:] = sorted(dirs)
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES) and program_folder_of(f"{relative}/{name}") == "":
                errors.append(f"{relative}/{name}: the program's sources live in its folders "
                              f"({', '.join(PROGRAM_GRAPH)}), not directly in src/")
        if relative != "src" and not any(
                relative[len("src/"):] == f or f.startswith(relative[len("src/"):] + "/") or
                relative.startswith(f"src/{f}/") for f in PROGRAM_GRAPH):
            errors.append(f"{relative}: not a folder of the program's include graph "
                          "(add its arrows to scripts/check_includes.py)")
            dirs[:] = []
    for folder in sorted(os.listdir(os.path.join(root, "runtime", "src"))):
        if os.path.isdir(os.path.join(root, "runtime", "src", folder)) and folder not in GRAPH:
            errors.append(f"runtime/src/{folder}: {folder} is not an area of the include graph "
                          "(add its arrows to scripts/check_includes.py)")

    for path in source_files(root):
        unit = unit_of(path)
        if unit[0] is None:
            continue
        if unit[0] == "area" and unit[1] not in GRAPH:
            continue  # reported once for its folder above
        if unit[0] == "program" and path.startswith("src/") and not unit[1]:
            continue  # reported above
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = target_of(root, path, match.group(1))
                rule = check_include(unit, target)
                if rule:
                    errors.append(f'{path}:{number}: #include "{match.group(1)}": {rule}')
                elif unit[0] == "area" and target[0] == "public" and target[1] != unit[1]:
                    included[unit[1]][unit[2]].add(target[1])
                elif unit[0] == "program" and unit[1] and target[0] == "folder" and target[1] != unit[1]:
                    folder_included[unit[1]].add(target[1])

    for area in GRAPH:
        cmake_file = os.path.join(root, "runtime", "src", area, "CMakeLists.txt")
        if not os.path.exists(cmake_file):
            continue
        links = link_lines(cmake_file, area)
        want_public = included[area][True]
        want_private = included[area][False] - want_public
        for keyword, want in (("PUBLIC", want_public), ("PRIVATE", want_private)):
            have = links[keyword]
            if have != want:
                errors.append(
                    f"runtime/src/{area}/CMakeLists.txt: qel_{area} links {keyword} "
                    f"{{{', '.join(sorted(have))}}} but its "
                    f"{'public headers' if keyword == 'PUBLIC' else 'sources alone'} include "
                    f"{{{', '.join(sorted(want))}}}")

    for folder, want in folder_included.items():
        cmake_file = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.exists(cmake_file):
            continue
        have = folder_uses(cmake_file, folder)
        if have is None:
            errors.append(f"src/{folder}/CMakeLists.txt: no sorvane_add_folder({folder} ...)")
        elif have != want:
            errors.append(
                f"src/{folder}/CMakeLists.txt: {folder} USES {{{', '.join(sorted(have))}}} "
                f"but its sources include {{{', '.join(sorted(want))}}}")

    for error in errors:
        print(error)
    if errors:
        print(f"check_includes: {len(errors)} violation(s) of the include graph", file=sys.stderr)
        return 1
    print("check_includes: the include graph holds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
