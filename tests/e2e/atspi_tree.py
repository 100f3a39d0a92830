#!/usr/bin/python3
"""What a screen reader on Linux reads of a program's windows: the program's accessible tree as
AT-SPI gives it (through pyatspi, the interface Orca uses), printed as JSON, one node per
object: its role, its name, its states, its place in its window, the text of a text node, the
names of the labels it is labelled by, and its children. Run by the
end-to-end tests with Debian's own interpreter, whose packages hold pyatspi, on the
accessibility bus named by the environment.

    atspi_tree.py PID
"""

import json
import sys

import pyatspi


def node(accessible, depth=0):
    states = accessible.getState()
    entry = {
        "role": accessible.getRoleName(),
        "name": accessible.name,
        "states": sorted(pyatspi.stateToString(state) for state in states.getStates()),
    }
    try:
        extents = accessible.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
        entry["extents"] = [extents.x, extents.y, extents.width, extents.height]
    except NotImplementedError:
        pass
    try:
        text = accessible.queryText()
        entry["text"] = text.getText(0, text.characterCount)
    except NotImplementedError:
        pass
    labels = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labels += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    if labels:
        entry["labelled_by"] = labels
    if depth < 20:
        entry["children"] = [node(child, depth + 1) for child in accessible if child is not None]
    return entry


def main():
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    applications = [app for app in desktop if app is not None and app.get_process_id() == pid]
    print(json.dumps([node(app) for app in applications], ensure_ascii=False))


if __name__ == "__main__":
    main()
