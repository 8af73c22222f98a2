"""Prints, as JSON, the accessibility tree of one application on the session
bus: for every node its role, name, text (for text nodes), place on the screen
and children. Runs under the system's Python, which has the GObject
bindings (Debian's python3-gi and gir1.2-atspi-2.0).

    atspi_tree.py APPLICATION-NAME [--without-page]

--without-page gives only the application's windows other than its main
frame (its dialogs), without asking the web page anything: a page that waits
in an alert, confirm or prompt answers no questions until it is closed.
A node that does not answer shows with the role "unreachable".
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def node_of(accessible, depth, with_page):
    try:
        return answered_node_of(accessible, depth, with_page)
    except GLib.Error as e:
        return {"role": "unreachable", "name": e.message, "children": []}


def answered_node_of(accessible, depth, with_page):
    node = {"role": accessible.get_role_name(), "name": accessible.get_name() or ""}
    text = accessible.get_text_iface()
    if text is not None:
        node["text"] = text.get_text(0, -1)
    component = accessible.get_component_iface()
    if component is not None:
        box = component.get_extents(Atspi.CoordType.SCREEN)
        node.update(x=box.x, y=box.y, width=box.width, height=box.height)
    node["children"] = []
    if node["role"] == "frame" and not with_page:
        return node
    if depth < 60:
        for i in range(accessible.get_child_count()):
            child = accessible.get_child_at_index(i)
            if child is not None:
                node["children"].append(node_of(child, depth + 1, with_page))
    return node


def main():
    wanted = sys.argv[1]
    with_page = "--without-page" not in sys.argv[2:]
    # A node that does not answer within seconds will not answer.
    Atspi.set_timeout(3000, 10000)
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is not None and application.get_name() == wanted:
            json.dump(node_of(application, 0, with_page), sys.stdout, ensure_ascii=False)
            return 0
    json.dump(None, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
