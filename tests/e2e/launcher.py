"""Starting the real launcher binary for end-to-end tests, each with its own
HOME, XDG_DATA_HOME and TMPDIR, on the display the test run provides."""
import os
import shutil
import subprocess
import tempfile
import time

BINARY = os.environ.get("HALVET_BINARY", "")
TITLE = "Tovrel Halvet"


class Launcher:
    def __init__(self, env_overrides=None):
        self.root = tempfile.mkdtemp(prefix="halvet-e2e-")
        self.env = dict(os.environ)
        for name in ("home", "data", "tmp"):
            os.makedirs(os.path.join(self.root, name))
        self.env.update(
            HOME=os.path.join(self.root, "home"),
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            TMPDIR=os.path.join(self.root, "tmp"),
        )
        # No session bus: each launcher stands on its own.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update(env_overrides or {})
        self.process = None

    def start(self):
        self.process = subprocess.Popen(
            [BINARY], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL
        )
        return self

    def wait(self, timeout=60):
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")

    def window_id(self, timeout=60):
        """The X window of this launcher, once it is mapped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("launcher ended early: %s" % (self.wait(),))
            found = subprocess.run(
                ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^%s$" % TITLE],
                capture_output=True, text=True,
            )
            ids = found.stdout.split()
            if ids:
                return ids[0]
            time.sleep(0.2)
        raise AssertionError("the launcher's window did not appear")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                         check=True).stdout
    values = dict(line.split("=", 1) for line in out.split())
    return int(values["WIDTH"]), int(values["HEIGHT"]), int(values["X"]), int(values["Y"])


def window_name(window):
    return subprocess.run(["xdotool", "getwindowname", window], capture_output=True, text=True,
                          check=True).stdout.strip()


def screen_size():
    out = subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True, text=True, check=True).stdout
    width, height = out.split()
    return int(width), int(height)


def request_close(window):
    """Asks a window to close the way a window manager does: a WM_DELETE_WINDOW
    message, which the toolkit turns into a close request."""
    import ctypes
    import ctypes.util

    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise AssertionError("cannot open the X display")
    try:
        event = Event()
        event.client.type = 33  # ClientMessage
        event.client.window = int(window)
        event.client.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.client.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)
