#!/usr/bin/python3
"""A screen reader user's way through the real client, over the accessibility bus.

Runs the built client under Xvfb with a window manager, in the private D-Bus session the test suite
runs in, against devcloud. It signs in, starts backing up, restores a file and looks at every window
on the way, using the keyboard and what the accessibility bus reports, nothing else. In each window
it checks that every control has a name and that Tab reaches every control and comes back round.

usage: walk.py BIN_DIR RESOURCES_DIR [SCREENSHOT_DIR]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

BIN, RESOURCES = sys.argv[1], sys.argv[2]
SCREENSHOTS = sys.argv[3] if len(sys.argv) > 3 else ""
USER, PASSWORD = "walker@example.com", "walk-the-walk-42"
APP_TOKEN = "5|walkTestApplicationToken0123456789abcdefghijkl"

# Roles a user acts on: each must be named, and each one that can take focus must be reached by Tab.
CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "password text",
            "spin button", "tree", "table", "list", "page tab", "menu item", "link", "slider", "entry"}

children = []
failures = []


def devcloud_program():
    """The stand-in service the build names beside its programs (a tree without tools names the main
    tree's)."""
    paths = os.path.join(BIN, "test-paths.txt")
    if os.path.exists(paths):
        for line in open(paths, encoding="utf-8"):
            if line.startswith("devcloud="):
                return line.rstrip("\n").split("=", 1)[1]
    return os.path.join(BIN, "devcloud")


def fail(message):
    failures.append(message)
    print("FAIL:", message, flush=True)


def start(command, env=None, **kwargs):
    process = subprocess.Popen(command, env=env, **kwargs)
    children.append(process)
    return process


def wait_for(condition, timeout=30.0, what="condition"):
    """Pumps the bus's events until `condition` holds; a generous bound, never a timing assertion."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    end = time.monotonic() + timeout
    while True:
        while context.pending():
            context.iteration(False)
        try:
            value = condition()
        except Exception:  # an object that went away while it was looked at
            value = None
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError("waited in vain for " + what)
        time.sleep(0.05)


def main():
    work = tempfile.mkdtemp(prefix="stowvane-walk-")
    try:
        run(work)
    except Exception:
        # What was on screen, for whoever reads the failure.
        try:
            for top in app() or []:
                if top is not None:
                    print("window %r: %s" % (top.name, sorted(states(top))))
            print("focus:", describe(FOCUS[0]) if FOCUS[0] is not None else None)
            print("window manager:", window_manager_state())
        except Exception:
            pass
        raise
    finally:
        for process in reversed(children):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
        if failures and os.environ.get("STOWVANE_WALK_KEEP"):
            print("kept for a look:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d problem(s) found" % len(failures))
        return 1
    print("every window named and reachable by keyboard; signed in, backed up and restored")
    return 0


def run(work):
    # The display, its window manager and the accessibility bus of this session.
    display_file = os.path.join(work, "display")
    with open(display_file, "w") as out:
        start(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"], stdout=out,
              stderr=subprocess.DEVNULL)
    number = wait_for(lambda: open(display_file).read().strip(), what="Xvfb")
    os.environ["DISPLAY"] = ":" + number
    # The client's first windows are placed and focused by the window manager, so it must be
    # managing the screen before the client starts.
    WINDOW_MANAGER["log"] = os.path.join(work, "openbox.log")
    keep_window_manager()
    start(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately", "--a11y=1"], stdout=subprocess.DEVNULL,
          stderr=subprocess.DEVNULL)
    subprocess.run(["gdbus", "wait", "--session", "--timeout", "20", "org.a11y.Bus"], check=True)

    import pyatspi
    pyatspi.setTimeout(5000, 20000)
    globals()["pyatspi"] = pyatspi
    # What has the focus, as the client announces it.
    pyatspi.Registry.registerEventListener(lambda event: event.detail1 and FOCUS.__setitem__(0, event.source),
                                           "object:state-changed:focused")

    # The service stand-in with an account of the walk's own (its password types on any keyboard).
    seed = os.path.join(work, "seed.json")
    with open(seed, "w") as out:
        out.write('{"app_token": "%s", "maintenance_seconds": 2, "accounts": [{"username": "%s", '
                  '"password": "%s", "available": 1000000000, "used": 0}]}' % (APP_TOKEN, USER, PASSWORD))
    cloud = start([devcloud_program(), "--data", os.path.join(work, "cloud"), "--seed", seed],
                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    ready = re.match(r"devcloud ready base=(\S+) storage=\S+ ca=(\S+)", cloud.stdout.readline())
    assert ready, "devcloud did not start"

    home = os.path.join(work, "home")
    for name, text in (("Documents/letter.txt", "Dear reader,\n"), ("Documents/notes.txt", "not this one\n"),
                       ("Pictures/cat.txt", "nor this\n")):
        os.makedirs(os.path.dirname(os.path.join(home, name)), exist_ok=True)
        with open(os.path.join(home, name), "w") as out:
            out.write(text)
    env = dict(os.environ, HOME=home, STOWVANE_SERVICE_URL=ready.group(1), STOWVANE_EXTRA_CA=ready.group(2),
               STOWVANE_APP_TOKEN=APP_TOKEN, STOWVANE_ERROR_DSN="", STOWVANE_RESOURCES=RESOURCES,
               QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"))
    # Its own error output (warnings, a sanitizer's report) goes into the test's.
    client = start([os.path.join(BIN, "stowvane")], env=env, stdout=subprocess.DEVNULL)

    walk_client(home, env, client)


WINDOW_MANAGER = {"process": None, "log": None}


def window_manager_running():
    """Our window manager says on the root window that it manages the screen (a killed one may
    leave some of what it said there behind)."""
    process = WINDOW_MANAGER["process"]
    if process.poll() is not None:
        return False
    root = subprocess.run(["xprop", "-root", "_OPENBOX_PID", "_NET_SUPPORTED"], capture_output=True, text=True)
    return "_OPENBOX_PID(CARDINAL) = %d\n" % process.pid in root.stdout and "_NET_ACTIVE_WINDOW" in root.stdout


def window_manager_state():
    process = WINDOW_MANAGER["process"]
    if process is None:
        return "not started"
    said = open(WINDOW_MANAGER["log"]).read().strip() if WINDOW_MANAGER["log"] else ""
    state = "running" if process.poll() is None else "ended with status %d" % process.returncode
    return state + ("; it said: " + said if said else "")


def keep_window_manager():
    """Starts the window manager, or starts it again if it has gone (which is said, with what it
    said), and waits until it manages the screen."""
    for _ in range(3):
        process = WINDOW_MANAGER["process"]
        if process is None or process.poll() is not None:
            if process is not None:
                print("note: the window manager is gone (%s); starting it again" % window_manager_state(),
                      flush=True)
            with open(WINDOW_MANAGER["log"], "w") as log:
                process = WINDOW_MANAGER["process"] = start(["openbox", "--sm-disable"], stdout=log,
                                                            stderr=subprocess.STDOUT)
        try:
            wait_for(lambda: process.poll() is not None or window_manager_running(), what="the window manager")
        except TimeoutError:
            process.kill()
            process.wait()
        if window_manager_running():
            return
    raise RuntimeError("the window manager does not start (%s)" % window_manager_state())


def focus_by_hand(title):
    """Gives the keyboard to the window with that title through the window manager."""
    keep_window_manager()
    subprocess.run(["xdotool", "search", "--name", title, "windowactivate", "--sync"], check=False)


# ---- the accessibility bus, as a screen reader sees it

def app():
    for candidate in pyatspi.Registry.getDesktop(0):
        if candidate is not None and candidate.name == "Stowvane":
            return candidate
    return None


def states(accessible):
    return {state.value_nick for state in accessible.getState().getStates()}


def showing(accessible):
    """Whether the object is still on screen; one that went away is not."""
    try:
        return "showing" in states(accessible) and "defunct" not in states(accessible)
    except Exception:
        return False


def descendants(root, keep=lambda a: True):
    found, stack = [], [root]
    while stack:
        node = stack.pop()
        for child in node:
            if child is None:
                continue
            if keep(child):
                found.append(child)
            # Rows of a closed combo box's list are not on screen; a tree's rows are its own.
            if child.getRoleName() not in ("combo box",):
                stack.append(child)
    return found


def active_window(title):
    """The window with that title, once it has the keyboard."""
    top = window(title)
    wait_for(lambda: "active" in states(top), what=title + " active")
    return top


def window(title):
    """The shown window with that title (a regular expression)."""
    def find():
        application = app()
        if application is None:
            return None
        for top in application:
            if top is not None and re.fullmatch(title, top.name or "") and "showing" in states(top):
                return top
        return None
    return wait_for(find, what="the window " + title)


FOCUS = [None]


def focused():
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)
    return FOCUS[0]


def label_of(accessible):
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY and relation.getNTargets():
            return relation.getTarget(0).name
    return ""


def describe(accessible):
    return "%s %r" % (accessible.getRoleName(), accessible.name or label_of(accessible))


def key(symbol):
    pyatspi.Registry.generateKeyboardEvent(symbol, None, pyatspi.KEY_SYM)


TAB, RETURN, ESCAPE, SPACE, RIGHT, DOWN, HOME, BACKSPACE = 0xff09, 0xff0d, 0xff1b, 0x20, 0xff53, 0xff54, 0xff50, 0xff08


def type_text(text):
    subprocess.run(["xdotool", "type", "--delay", "20", text], check=True)


def press_keys(*names):
    subprocess.run(["xdotool", "key"] + list(names), check=True)


def snap(name, *tops):
    """The screen around the given windows, as a picture for the documentation (when asked for)."""
    if not SCREENSHOTS:
        return
    os.makedirs(SCREENSHOTS, exist_ok=True)
    boxes = [top.queryComponent().getExtents(pyatspi.DESKTOP_COORDS) for top in tops]
    left, top_ = min(b.x for b in boxes) - 8, min(b.y for b in boxes) - 30
    right, bottom = max(b.x + b.width for b in boxes) + 8, max(b.y + b.height for b in boxes) + 8
    time.sleep(0.3)  # let the last frame be drawn
    subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (right - left, bottom - top_, left, top_),
                    "+repage", os.path.join(SCREENSHOTS, name + ".png")], check=False)


def check_window(top, name):
    """Every control of a window has a name (a combo box may take it from its caption), and Tab
    visits every focusable control and comes back to where it started."""
    wait_for(lambda: "active" in states(top), what=name + " active")
    controls = [c for c in descendants(top) if c.getRoleName() in CONTROLS and "showing" in states(c)]
    for control in controls:
        if not (control.name or label_of(control)).strip():
            fail("%s: a %s has no name" % (name, control.getRoleName()))
        if "<" in (control.name or ""):
            fail("%s: %s is named with markup" % (name, describe(control)))
    # Tab enters a group of radio buttons at its chosen one; the arrows move within it.
    focusable = [c for c in controls if "focusable" in states(c) and "enabled" in states(c)
                 and not (c.getRoleName() == "radio button" and "checked" not in states(c))
                 and c.getRoleName() not in ("menu item", "page tab")]
    first = wait_for(focused, what=name + " focus")
    seen = [describe(first)]
    for _ in range(len(focusable) + 3):
        # A label's link takes one Tab of its own before the focus leaves the label.
        for _ in range(3):
            key(TAB)
            try:
                now = wait_for(lambda: (lambda f: f if f is not None and describe(f) != seen[-1] else None)(
                    focused()), timeout=3, what="focus")
                break
            except TimeoutError:
                continue
        else:
            if len(focusable) > 1:
                fail("%s: Tab does not leave %s" % (name, seen[-1]))
            break
        if describe(now) == seen[0]:
            break
        seen.append(describe(now))
    else:
        fail("%s: Tab never came back round to %s" % (name, seen[0]))
    unreached = [describe(c) for c in focusable if describe(c) not in seen]
    if unreached:
        fail("%s: Tab never reaches %s" % (name, ", ".join(unreached)))
    print("%s: %d controls, Tab order: %s" % (name, len(controls), " > ".join(seen)), flush=True)


def check_links(top, name, expected):
    """Each named link is a link to a screen reader, with the action that follows it."""
    links = {a.name: a for a in descendants(top) if a.getRoleName() == "link" and "showing" in states(a)}
    for text in expected:
        link = links.get(text)
        if link is None:
            fail("%s: no link %r among %s" % (name, text, sorted(links)))
            continue
        actions = link.queryAction()
        if "jump" not in [actions.getName(i) for i in range(actions.nActions)]:
            fail("%s: the link %r cannot be followed" % (name, text))


def check_first_focus(top, name, wanted):
    """The keyboard starts where the window's work starts."""
    first = wait_for(focused, what=name + " focus")
    if not wanted(first):
        fail("%s: the keyboard starts on %s" % (name, describe(first)))


def check_caption(top, name, role, caption):
    """A box is heard with its caption."""
    if not any(a.getRoleName() == role and label_of(a) == caption for a in descendants(top)):
        fail("%s: no %s captioned %r" % (name, role, caption))


def has_focus(accessible):
    try:
        return accessible is not None and "focused" in states(accessible)
    except Exception:  # gone
        return False


def settled_focus(top):
    """The control of `top` that has the keyboard. The focus events can lag behind the keys on a busy
    machine (the sanitizer tree), so that the newest one names a control that Tab has already left,
    and a window that gets the keyboard back may send none: the control itself says whether it has
    the focus, and when the newest event's does not, the window is searched."""
    try:
        return wait_for(lambda: (lambda now: now if has_focus(now) else None)(focused()), timeout=2,
                        what="the focus events to catch up")
    except TimeoutError:
        return next((a for a in descendants(top) if has_focus(a)), None)


def focus_on(top, predicate, what):
    """Tabs until the focused control matches, one Tab at a time."""
    for _ in range(40):
        now = settled_focus(top)
        if now is not None and predicate(now):
            return now
        key(TAB)
        # The next look waits for this Tab's focus event, so that Tab never runs ahead of the events.
        try:
            wait_for(lambda: focused() is not now and has_focus(focused()), timeout=5, what="the focus to move")
        except TimeoutError:
            pass
    raise TimeoutError("Tab never reached " + what)


def text_of(top, role, pattern):
    return wait_for(lambda: next((a.name for a in descendants(top) if a.getRoleName() == role
                                  and re.search(pattern, a.name or "")), None), what=pattern)


class TrayManager:
    """The least a system tray does: it owns the tray selection of the screen, says so, and takes the
    icons' requests to dock (which it records)."""

    def __init__(self):
        from Xlib import X, display
        from Xlib.protocol import event
        self.X = X
        self.display = display.Display()
        screen = self.display.screen()
        self.window = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
        selection = self.display.intern_atom("_NET_SYSTEM_TRAY_S%d" % self.display.get_default_screen())
        self.opcode = self.display.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
        self.window.set_selection_owner(selection, X.CurrentTime)
        announce = event.ClientMessage(window=screen.root, client_type=self.display.intern_atom("MANAGER"),
                                       data=(32, [X.CurrentTime, selection, self.window.id, 0, 0]))
        screen.root.send_event(announce, event_mask=X.StructureNotifyMask)
        self.display.flush()
        self.docked = []

    def take_requests(self):
        while self.display.pending_events():
            message = self.display.next_event()
            if message.type == self.X.ClientMessage and message.client_type == self.opcode:
                if message.data[1][1] == 0:  # SYSTEM_TRAY_REQUEST_DOCK
                    self.docked.append(message.data[1][2])
        return self.docked


# ---- the walk

def walk_client(home, env, client):
    # Sign in with the keyboard alone.
    sign_in = window("Sign In - Stowvane")
    wait_for(lambda: "active" in states(sign_in), what="sign-in active")
    check_first_focus(sign_in, "sign-in", lambda a: a.getRoleName() == "text" and a.name == "Login")
    check_caption(sign_in, "sign-in", "combo box", "Language")
    check_links(sign_in, "sign-in", ["Don't have an account yet?"])
    check_window(sign_in, "sign-in")
    focus_on(sign_in, lambda a: a.getRoleName() == "text" and a.name == "Login", "the Login field")
    type_text(USER)
    key(TAB)
    wait_for(lambda: focused().getRoleName() == "password text", what="the Password field")
    type_text(PASSWORD)
    key(RETURN)

    # Start backing up.
    welcome = window("Welcome - Stowvane")
    wait_for(lambda: "active" in states(welcome), what="welcome active")
    check_first_focus(welcome, "welcome", lambda a: a.name == "Start Backing Up")
    check_links(welcome, "welcome",
                [next((a.name for a in descendants(welcome) if "terms of service" in (a.name or "")), "terms")])
    check_window(welcome, "welcome")
    focus_on(welcome, lambda a: a.name == "Start Backing Up", "Start Backing Up")
    key(SPACE)
    started = active_window("Backup Started - Stowvane")
    check_window(started, "backup-started")
    key(RETURN)

    panel = window("Stowvane Control Panel")
    # The first backup's notification may pop up (as a balloon of this bare tray) just as the panel
    # opens; a window manager may then leave the panel unfocused. Not what this walk is about: the
    # panel is focused by hand then, and said so.
    try:
        wait_for(lambda: "active" in states(panel), timeout=10, what="control panel active")
    except TimeoutError:
        print("note: the control panel opened without the focus; focusing it", flush=True)
        focus_by_hand("^Stowvane Control Panel$")
    check_window(panel, "control panel")
    check_links(panel, "control panel", ["Account: " + USER, "Privacy", "Help & Support"])
    # The health dot says the state alone; the line beside it says the rest.
    text_of(panel, "image", r"^Status: ")
    text_of(panel, "label", r"^You are backed up as of ")
    # The health line is read out in words.
    text_of(panel, "label", r"^Last successful backup: ")

    # This desktop has no tray: its entries are in the panel's menu.
    focus_on(panel, lambda a: a.name == "Menu", "Menu")
    key(SPACE)
    entries = []
    for _ in range(6):
        key(DOWN)
        item = wait_for(lambda: (lambda f: f if f is not None and f.getRoleName() == "menu item"
                                 and f.name not in entries else None)(focused()), timeout=10, what="a menu entry")
        entries.append(item.name)
        if item.name == "Quit":
            break
    if entries != ["Pause backups", "Restore Files", "Settings", "Help", "Quit"]:
        fail("the panel's menu offers %s" % entries)
    menu = item.parent
    snap("control-panel-without-tray", panel, menu)
    key(ESCAPE)

    # The developer tools, behind their shortcut. The Escape above travels through the bus while
    # xdotool's keys go straight to the display, so the shortcut waits until the menu has gone;
    # otherwise the menu may take it.
    wait_for(lambda: not showing(menu), what="the panel's menu to close")
    wait_for(lambda: "active" in states(panel), what="the control panel active again")
    wait_for(lambda: (lambda f: f is not None and f.getRoleName() == "push button")(focused()),
             what="the keyboard back in the control panel")
    press_keys("ctrl+shift+d")
    developer = window(".*[Dd]eveloper.*|.*Tools.*")
    check_window(developer, "developer tools")
    key(ESCAPE)
    wait_for(lambda: "showing" not in states(developer), what="the developer tools to close")

    # A press through the bus answers at once, although the button opens a modal dialog.
    restore_button = next(a for a in descendants(panel) if a.getRoleName() == "push button"
                          and a.name == "Restore Files")
    action = restore_button.queryAction()
    if not action.doAction([action.getName(i) for i in range(action.nActions)].index("Press")):
        fail("pressing Restore Files through the bus did not answer")
    verify = window("Verification Required")
    check_window(verify, "verification")
    focus_on(verify, lambda a: a.getRoleName() == "password text", "the Password field")
    type_text(PASSWORD)
    key(RETURN)

    # Restore one file, ticked in the tree with the keyboard.
    restore = window("Restore Files - Stowvane")
    tree = wait_for(lambda: next((a for a in descendants(restore) if a.getRoleName() == "tree"
                                  and "enabled" in states(a)), None), timeout=120, what="the file tree")
    check_window(restore, "restore")
    check_caption(restore, "restore", "combo box", "Backup")
    focus_on(restore, lambda a: a.getRoleName() in ("tree", "table cell"), "the file tree")
    path = [part for part in os.path.join(home, "Documents").split("/") if part]
    rows = lambda: [r for r in tree if r is not None and r.getRoleName() == "table cell"]
    key(HOME)
    for part in path:
        key(RIGHT)  # opens the folder the cursor is on
        wait_for(lambda: any(r.name == part for r in rows()), what="the row " + part)
        while focused() is None or focused().name != part:
            key(DOWN)
            time.sleep(0.05)
    key(RIGHT)
    wait_for(lambda: any(r.name == "letter.txt" for r in rows()), what="letter.txt")
    while focused().name != "letter.txt":
        key(DOWN)
        time.sleep(0.05)
    key(SPACE)
    letter = wait_for(lambda: next((r for r in rows() if r.name == "letter.txt" and "checked" in states(r)), None),
                      what="letter.txt ticked")
    documents = next(r for r in rows() if r.name == "Documents")
    if "indeterminate" not in states(documents) or "checked" in states(documents):
        fail("the folder of one ticked file of two is not reported partly ticked: %s" % states(documents))
    actions = letter.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    if "Uncheck" not in names:
        fail("a ticked row offers no way to untick it: %s" % names)
    # A file opens from its row; a folder does not.
    if "Open" not in names:
        fail("a file's row offers no way to open it: %s" % names)
    folder_actions = documents.queryAction()
    if "Open" in [folder_actions.getName(i) for i in range(folder_actions.nActions)]:
        fail("a folder's row offers to open it")

    # Found by search: Tab from the field lands on a row; a ticked row says so, an unticked one too.
    focus_on(restore, lambda a: a.getRoleName() == "text" and a.name == "Search", "the search field")
    type_text("*.txt")
    wait_for(lambda: any(a.getRoleName() == "push button" and a.name == "Clear the search"
                         and "showing" in states(a) for a in descendants(restore)),
             what="the named clear button of the search field")
    found = wait_for(lambda: next((a for a in descendants(restore) if a.getRoleName() == "tree"
                                   and a.name == "Search results" and "showing" in states(a)), None),
                     what="the search results")
    found_rows = lambda: {r.name: r for r in found if r is not None and r.getRoleName() == "table cell"}
    wait_for(lambda: {"letter.txt", "notes.txt"} <= set(found_rows()), what="letter.txt and notes.txt found")
    key(TAB)
    wait_for(lambda: focused().getRoleName() == "table cell" and focused().name in ("letter.txt", "notes.txt"),
             what="Tab to land on a found row")
    if "checked" not in states(found_rows()["letter.txt"]):
        fail("a found row that is ticked does not say so: %s" % sorted(states(found_rows()["letter.txt"])))
    if found_rows()["notes.txt"].description != "Not ticked":
        fail("a found row that is not ticked does not say so: %r" % found_rows()["notes.txt"].description)
    focus_on(restore, lambda a: a.getRoleName() == "text" and a.name == "Search", "the search field")
    press_keys("ctrl+a")
    key(BACKSPACE)
    wait_for(lambda: "showing" in states(tree), what="the tree back")

    target = os.path.join(home, "Restored")
    os.makedirs(target)
    # This computer's own backup goes back to its original place unless the user picks a folder,
    # which the arrow keys do in the group of choices.
    original = next(a for a in descendants(restore) if a.getRoleName() == "radio button"
                    and a.name == "Original place")
    if "checked" not in states(original):
        fail("the original place is not the default for this computer's own backup")
    focus_on(restore, lambda a: a is original, "Original place")
    key(DOWN)
    wait_for(lambda: any(a.getRoleName() == "radio button" and a.name == "A folder of your choice"
                         and "checked" in states(a) for a in descendants(restore)),
             what="the folder to be chosen")
    full_path = next(a for a in descendants(restore) if a.getRoleName() == "check box"
                     and a.name == "Keep the full folder path")
    if "checked" not in states(full_path) or "enabled" not in states(full_path):
        fail("the full folder path is not kept by default: %s" % sorted(states(full_path)))
    focus_on(restore, lambda a: a.name == "Restore To", "Restore To")
    key(SPACE)
    # The folder chooser: whatever window comes up in front of the restore dialog.
    wait_for(lambda: next((top for top in app() if top is not None and "active" in states(top)
                                     and top.name not in ("Restore Files - Stowvane",)), None),
                       what="the folder chooser")
    press_keys("ctrl+a")
    type_text(target)
    key(RETURN)
    done = active_window("Restore Complete")
    message = text_of(done, "label", "have been restored to")
    expected = os.path.join(target, *path)
    if expected not in message:
        fail("the result box does not name %s: %r" % (expected, message))
    if not any(a.name == "Open Folder" for a in descendants(done) if a.getRoleName() == "push button"):
        fail("the result box offers no Open Folder")
    snap("restore-complete", restore, done)
    check_window(done, "restore result")
    focus_on(done, lambda a: a.name == "OK", "OK")
    key(RETURN)
    restored = os.path.join(expected, "letter.txt")
    wait_for(lambda: os.path.exists(restored), what=restored)
    if open(restored).read() != "Dear reader,\n":
        fail("the restored file differs")
    if os.path.exists(os.path.join(expected, "notes.txt")):
        fail("a file that was not ticked was restored")
    # On a busy machine a late focus event can leave Space on another control (a box then opens its
    # list): the list is closed with Escape and Close reached again.
    def restore_open():
        return any(top is not None and top.name == "Restore Files - Stowvane" for top in app())
    for attempt in range(3):
        focus_on(restore, lambda a: a.name == "Close", "Close")
        key(SPACE)
        try:
            wait_for(lambda: not restore_open(), timeout=10, what="the restore dialog to close")
            break
        except TimeoutError:
            now = focused()
            print("Space did not close the restore dialog; the focus is on %s %r" %
                  (now.getRoleName() if now else None, now.name if now else None), flush=True)
            if attempt == 2:
                raise
            if now is not None and now.getRoleName() in ("list", "menu", "list item"):
                key(ESCAPE)

    # Settings: named, reachable, closed with Escape.
    wait_for(lambda: "active" in states(panel), what="the control panel active again")
    focus_on(panel, lambda a: a.name == "Settings" and a.getRoleName() == "push button", "Settings")
    key(SPACE)
    settings = window("Stowvane Settings")
    check_window(settings, "settings")
    languages = next(a for a in descendants(settings) if a.getRoleName() == "combo box"
                     and label_of(a) == "Language")
    if languages.name != "English":
        fail("the language box shows %r, not a language's name" % languages.name)
    focus_on(settings, lambda a: a is languages or (a.getRoleName() == "combo box" and a.name == "English"),
             "the language box")
    press_keys("alt+Down")
    choices = wait_for(lambda: next((a for a in descendants(languages, lambda a: a.getRoleName() == "list item"
                                                                   and a.name == "Deutsch" and "showing" in states(a))),
                                    None), what="the language list")
    snap("settings-language-box", settings, choices.parent)
    key(ESCAPE)
    # The list goes from the screen when it closes (its rows keep saying they show).
    wait_for(lambda: "showing" not in states(choices.parent), what="the language list to close")
    wait_for(lambda: "active" in states(settings), what="settings active again")
    key(ESCAPE)
    wait_for(lambda: not any(top is not None and top.name == "Stowvane Settings" for top in app()),
             what="settings to close")

    # Closed panel, then a second start: the panel is back in front.
    wait_for(lambda: "active" in states(panel), what="the control panel active again")
    key(ESCAPE)
    # No tray on this desktop: the panel goes to the task bar, and says so the first time.
    notice = active_window("Stowvane keeps running")
    key(RETURN)
    wait_for(lambda: "showing" not in states(notice), what="the notice to close")
    wait_for(lambda: "active" not in states(panel) or "iconified" in states(panel), what="the control panel to go")
    second = subprocess.run([os.path.join(BIN, "stowvane")], env=env, timeout=60)
    if second.returncode != 0:
        fail("the second start ended with %d" % second.returncode)
    wait_for(lambda: "active" in states(panel) and "showing" in states(panel),
             what="the control panel in front after a second start")

    # A tray that comes later is used: the icon docks in it, and closing the panel hides it there.
    tray = TrayManager()
    wait_for(tray.take_requests, what="the tray icon to dock in a tray that appeared")
    wait_for(lambda: "active" in states(panel), what="the control panel active")
    key(ESCAPE)
    wait_for(lambda: "showing" not in states(panel), what="the control panel to hide in the tray")
    if client.poll() is not None:
        fail("the client ended")
        return

    # Asked to end, it quits cleanly.
    client.terminate()
    if not ended_cleanly(client, "when asked to end"):
        return

    # Logout: the copy ends, and a new one starts at the sign-in window.
    client = start([os.path.join(BIN, "stowvane")], env=env)
    panel = window("Stowvane Control Panel")
    wait_for(lambda: "active" in states(panel), what="the control panel for the logout")
    focus_on(panel, lambda a: a.name == "Logout" and a.getRoleName() == "push button", "Logout")
    key(SPACE)
    active_window("Logout")
    press_keys("alt+y")
    if not ended_cleanly(client, "at the logout"):
        return
    try:
        window("Sign In - Stowvane")
    except TimeoutError:
        fail("no sign-in window after the logout: the client did not start again")
        return
    relaunched = app().get_process_id()
    if relaunched == client.pid:
        fail("the sign-in window after the logout is the old copy's")
    os.kill(relaunched, 15)
    wait_for(lambda: not process_alive(relaunched), timeout=60, what="the relaunched client to end")


def ended_cleanly(client, when):
    """Whether the client ended within a minute, and cleanly. In the sanitizer tree the leak check at
    its exit reports a few hundred bytes that Qt's own accessibility code leaves behind, so there
    only a crash counts."""
    try:
        status = client.wait(60)
    except subprocess.TimeoutExpired:
        fail("the client did not end " + when)
        return False
    if status < 0 or (status != 0 and "ASAN_OPTIONS" not in os.environ):
        fail("the client ended with status %d %s" % (status, when))
    return True


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # Ended but not yet reaped by its parent (it was started detached): as good as gone.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


if __name__ == "__main__":
    sys.exit(main())
