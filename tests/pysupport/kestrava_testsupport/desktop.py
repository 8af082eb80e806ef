"""Driving a program's window on an X display as a user would: xdotool, and where to click."""
import subprocess


def xdotool(env, *arguments, timeout=30):
    """Runs xdotool on the display named in env; its standard output."""
    return subprocess.run(["xdotool", *arguments], env=env, check=True, capture_output=True, text=True,
                          timeout=timeout).stdout


def window_id(env, title):
    """The X id of the first visible window titled exactly title, once there is one."""
    return xdotool(env, "search", "--sync", "--onlyvisible", "--name", f"^{title}$").split()[0]


def click(env, x, y):
    """A left click at (x, y) of the display named in env."""
    xdotool(env, "mousemove", str(x), str(y), "click", "1")


def centre(box):
    """The middle of a (left, top, right, bottom) rectangle."""
    return (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
