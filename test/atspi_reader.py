#!/usr/bin/python3
"""An independent reader of the accessibility tree (pyatspi), for the screen agent's
accessibility tests and benchmark. Each mode looks in the active window and prints its
answer on standard output, one value a line; nothing found prints nothing.

  default            the name of the push button with the is-default state
  center NAME        the centre, in screen coordinates, of the push button named NAME
  at X Y             the role number and name of the deepest element at the point
  text               the text of the first text field
  focused [N]        the role number of the focused element (N lookups, for timing)
  press NAME         presses the push button named NAME in any application's window
                     (waiting up to 10 s for it to appear); prints "pressed"

MG_ATSPI_TIMEOUT_MS, when set, bounds every accessibility call, so an application that
has gone away (and is still listed) costs that long instead of the bus's 25 s; such an
application is then skipped.
"""
import os
import sys
import time

import pyatspi


def active_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        try:
            for w in app:
                if w is not None and w.getState().contains(pyatspi.STATE_ACTIVE):
                    return w
        except Exception:
            continue
    return None


def walk(a):
    yield a
    for c in a:
        if c is not None:
            yield from walk(c)


def focused():
    w = active_window()
    if w is None:
        return None
    collection = w.queryCollection()
    all_ = pyatspi.Collection.MATCH_ALL
    rule = collection.createMatchRule(pyatspi.StateSet(pyatspi.STATE_FOCUSED), all_, {}, all_, [], all_, [], all_, False)
    found = collection.getMatches(rule, pyatspi.Collection.SORT_ORDER_CANONICAL, 1, True)
    return found[0] if found else None


def main():
    mode = sys.argv[1]
    if os.environ.get("MG_ATSPI_TIMEOUT_MS"):
        ms = int(os.environ["MG_ATSPI_TIMEOUT_MS"])
        pyatspi.setTimeout(ms, ms)
    if mode == "focused":
        n = int(sys.argv[2]) if len(sys.argv) > 2 else 1
        times = []
        f = None
        for _ in range(n):
            start = time.perf_counter()
            f = focused()
            if f is not None:
                f.getRole()
            times.append(time.perf_counter() - start)
        print(int(f.getRole()) if f is not None else "")
        if n > 1:
            times.sort()
            print("%.6f %.6f" % (times[len(times) // 2], times[min(len(times) - 1, (len(times) * 99) // 100)]))
        return
    if mode == "press":
        for _ in range(100):
            for app in pyatspi.Registry.getDesktop(0):
                if app is None:
                    continue
                try:
                    for w in app:
                        if w is None:
                            continue
                        for a in walk(w):
                            if a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == sys.argv[2]:
                                a.queryAction().doAction(0)
                                print("pressed")
                                return
                except Exception:
                    continue
            time.sleep(0.1)
        return
    w = active_window()
    if w is None:
        return
    if mode == "default":
        for a in walk(w):
            if a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.getState().contains(pyatspi.STATE_IS_DEFAULT):
                print(a.name)
                return
    elif mode == "center":
        for a in walk(w):
            if a.getRole() == pyatspi.ROLE_PUSH_BUTTON and a.name == sys.argv[2]:
                e = a.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                print(e.x + e.width // 2, e.y + e.height // 2)
                return
    elif mode == "at":
        x, y = int(sys.argv[2]), int(sys.argv[3])
        node = w
        while True:
            c = node.queryComponent().getAccessibleAtPoint(x, y, pyatspi.DESKTOP_COORDS)
            if c is None or c == node:
                break
            node = c
        print(int(node.getRole()))
        print(node.name)
    elif mode == "text":
        for a in walk(w):
            if a.getRole() == pyatspi.ROLE_TEXT:
                print(a.queryText().getText(0, -1))
                return


if __name__ == "__main__":
    main()
