#!/usr/bin/python3
"""Reads the dialogs a program shows from the accessibility tree, as a screen
reader would: dialog_reader.py PID prints one JSON line, a list with one
entry per dialog of process PID that is on screen:
{"role", "name", "texts", "buttons"}. "name" is what the toolkit announces
for the dialog (a message dialog announces its kind: "Information",
"Warning", "Error"); "texts" are the labels on screen and "buttons" the
buttons' names, both in the order the dialog lays them out. The bus is the
one AT_SPI_BUS_ADDRESS names."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DIALOG_ROLES = {Atspi.Role.ALERT, Atspi.Role.DIALOG}


def showing(node):
    return node.get_state_set().contains(Atspi.StateType.SHOWING)


def contents(node, texts, buttons):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None or not showing(child):
            continue
        role = child.get_role()
        if role == Atspi.Role.LABEL and child.get_name():
            texts.append(child.get_name())
        elif role == Atspi.Role.PUSH_BUTTON:
            buttons.append(child.get_name())
        else:
            contents(child, texts, buttons)


def dialogs_of(pid):
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        application = desktop.get_child_at_index(i)
        if application is None or application.get_process_id() != pid:
            continue
        for j in range(application.get_child_count()):
            window = application.get_child_at_index(j)
            if window is None or window.get_role() not in DIALOG_ROLES or not showing(window):
                continue
            texts, buttons = [], []
            contents(window, texts, buttons)
            found.append({"role": window.get_role_name(), "name": window.get_name(), "texts": texts,
                          "buttons": buttons})
    return found


if __name__ == "__main__":
    print(json.dumps(dialogs_of(int(sys.argv[1]))))
