"""Windows: a hidden top-level window whose WM_CLOSE asks the relay server to stop.

On Windows, QProcess::terminate() (the host's Stop, and its window closing) posts WM_CLOSE to the
top-level windows of the process. A console program has none, so the host would wait, kill the
server, report a crash and no player would be told. This module gives the server such a window,
created and pumped on a thread of its own; its WM_CLOSE starts the same orderly shutdown as
SIGTERM does elsewhere.

Importing this module does nothing. start() does the work, with the Win32 calls of Win32Api, or
with stand-ins given by the caller.
"""
from __future__ import annotations

import logging
import threading
from typing import Any, Callable

WM_CLOSE = 0x0010
WS_OVERLAPPED = 0x00000000
CLASS_NAME = "KestravaRelayServerStop"
WINDOW_TITLE = "Kestrava Online relay server"
READY_WAIT_SECONDS = 2.0

log = logging.getLogger("kestrava")


class StopWindow:
    """The window's behaviour, apart from the Win32 calls (given as api)."""

    def __init__(self, on_close: Callable[[], object], api: Any) -> None:
        self._on_close = on_close
        self._api = api
        self.handle: Any = None
        self.ready = threading.Event()

    def procedure(self, hwnd: Any, message: int, wparam: Any, lparam: Any) -> Any:
        if message == WM_CLOSE:
            # Not passed on: the default procedure would destroy the window, and a second Stop
            # must still find it.
            try:
                self._on_close()
            except Exception:  # an exception must not unwind into Windows
                log.exception("The stop request could not be passed on")
            return 0
        return self._api.default_procedure(hwnd, message, wparam, lparam)

    def run(self) -> None:
        """The window thread: creates the window and pumps its messages until WM_QUIT."""
        try:
            self.handle = self._api.create_hidden_window(CLASS_NAME, WINDOW_TITLE, self.procedure)
        except OSError as error:
            log.warning("Stop requests from the host cannot be received (no window: %s); the host will "
                        "end the server by force", error)
            return
        finally:
            self.ready.set()
        self._api.pump_messages()


def start(on_close: Callable[[], object], api: Any = None) -> StopWindow:
    """Creates the stop window on its own thread; on_close is called, on that thread, for every
    WM_CLOSE. Returns the StopWindow once its window exists (or could not be made)."""
    window = StopWindow(on_close, api if api is not None else Win32Api())
    threading.Thread(target=window.run, name="stop-window", daemon=True).start()
    window.ready.wait(READY_WAIT_SECONDS)
    return window


class Win32Api:
    """The few user32 and kernel32 calls the stop window needs (through ctypes; Windows only)."""

    def __init__(self) -> None:
        import ctypes
        from ctypes import wintypes

        self._ctypes = ctypes
        self._wintypes = wintypes
        self._user32 = ctypes.WinDLL("user32", use_last_error=True)
        self._kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)
        lresult = ctypes.c_ssize_t  # LONG_PTR
        self._procedure_type = ctypes.WINFUNCTYPE(lresult, wintypes.HWND, wintypes.UINT, wintypes.WPARAM,
                                                  wintypes.LPARAM)

        class WNDCLASSW(ctypes.Structure):
            _fields_ = [
                ("style", wintypes.UINT),
                ("lpfnWndProc", self._procedure_type),
                ("cbClsExtra", ctypes.c_int),
                ("cbWndExtra", ctypes.c_int),
                ("hInstance", wintypes.HINSTANCE),
                ("hIcon", wintypes.HICON),
                ("hCursor", wintypes.HANDLE),
                ("hbrBackground", wintypes.HBRUSH),
                ("lpszMenuName", wintypes.LPCWSTR),
                ("lpszClassName", wintypes.LPCWSTR),
            ]

        self._window_class_type = WNDCLASSW
        user32, kernel32 = self._user32, self._kernel32
        # Full prototypes: without them ctypes passes 64-bit handles and LPARAMs as 32-bit ints.
        user32.DefWindowProcW.argtypes = [wintypes.HWND, wintypes.UINT, wintypes.WPARAM, wintypes.LPARAM]
        user32.DefWindowProcW.restype = lresult
        user32.RegisterClassW.argtypes = [ctypes.POINTER(WNDCLASSW)]
        user32.RegisterClassW.restype = wintypes.ATOM
        user32.CreateWindowExW.argtypes = [
            wintypes.DWORD, wintypes.LPCWSTR, wintypes.LPCWSTR, wintypes.DWORD, ctypes.c_int, ctypes.c_int,
            ctypes.c_int, ctypes.c_int, wintypes.HWND, wintypes.HMENU, wintypes.HINSTANCE, wintypes.LPVOID,
        ]
        user32.CreateWindowExW.restype = wintypes.HWND
        user32.GetMessageW.argtypes = [ctypes.POINTER(wintypes.MSG), wintypes.HWND, wintypes.UINT, wintypes.UINT]
        user32.GetMessageW.restype = wintypes.BOOL
        user32.TranslateMessage.argtypes = [ctypes.POINTER(wintypes.MSG)]
        user32.TranslateMessage.restype = wintypes.BOOL
        user32.DispatchMessageW.argtypes = [ctypes.POINTER(wintypes.MSG)]
        user32.DispatchMessageW.restype = lresult
        kernel32.GetModuleHandleW.argtypes = [wintypes.LPCWSTR]
        kernel32.GetModuleHandleW.restype = wintypes.HMODULE
        self._procedure: Any = None
        self._window_class: Any = None

    def default_procedure(self, hwnd: Any, message: int, wparam: Any, lparam: Any) -> Any:
        return self._user32.DefWindowProcW(hwnd, message, wparam, lparam)

    def create_hidden_window(self, class_name: str, title: str, procedure: Callable[..., Any]) -> Any:
        ctypes = self._ctypes
        # Kept for the life of the window: Windows calls through these pointers.
        self._procedure = self._procedure_type(procedure)
        instance = self._kernel32.GetModuleHandleW(None)
        self._window_class = self._window_class_type(lpfnWndProc=self._procedure, hInstance=instance,
                                                     lpszClassName=class_name)
        if not self._user32.RegisterClassW(ctypes.byref(self._window_class)):
            raise ctypes.WinError(ctypes.get_last_error())
        # Top-level (no parent; not a message-only window, which EnumWindows does not list and so
        # QProcess would not find) and never shown.
        hwnd = self._user32.CreateWindowExW(0, class_name, title, WS_OVERLAPPED, 0, 0, 0, 0, None, None,
                                            instance, None)
        if not hwnd:
            raise ctypes.WinError(ctypes.get_last_error())
        return hwnd

    def pump_messages(self) -> None:
        ctypes = self._ctypes
        message = self._wintypes.MSG()
        while True:
            result = self._user32.GetMessageW(ctypes.byref(message), None, 0, 0)
            if result == 0 or result == -1:  # WM_QUIT, or the queue is gone
                return
            self._user32.TranslateMessage(ctypes.byref(message))
            self._user32.DispatchMessageW(ctypes.byref(message))
