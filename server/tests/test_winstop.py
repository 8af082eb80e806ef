"""The Windows stop window, with the Win32 calls replaced: WM_CLOSE on the window's own thread
starts the same orderly shutdown as SIGTERM."""
import asyncio
import logging
import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from unittest import mock

from kestrava_testsupport.network import free_port, wait_until_answering
from kestrava_testsupport.relayserver import SERVER_DIR, Player
from kestrava_relay.cli import early_stop, serving
from kestrava_relay.cli import winstop
from kestrava_relay.settings import Settings

HWND = 0x2A0F3C
WM_USER = 0x0400
QUIT = object()


class FakeWin32:
    """Stands in for user32/kernel32: the window 'exists' once created, and pump_messages hands
    posted messages to its procedure on the calling (window) thread, as DispatchMessageW does."""

    def __init__(self, fail_creation=False):
        self.fail_creation = fail_creation
        self.created = []
        self.default_calls = []
        self.handled = queue.Queue()
        self._posted = queue.Queue()
        self._procedure = None

    def create_hidden_window(self, class_name, title, procedure):
        if self.fail_creation:
            raise OSError(1400, "Invalid window handle")
        self.created.append((class_name, title, threading.current_thread().name))
        self._procedure = procedure
        return HWND

    def default_procedure(self, hwnd, message, wparam, lparam):
        self.default_calls.append((hwnd, message, wparam, lparam))
        return 7

    def pump_messages(self):
        while True:
            message = self._posted.get()
            if message is QUIT:
                return
            self.handled.put(self._procedure(HWND, *message))

    def post(self, message, wparam=0, lparam=0):
        """PostMessageW; returns what the procedure answered."""
        self._posted.put((message, wparam, lparam))
        return self.handled.get(timeout=10)

    def quit(self):
        self._posted.put(QUIT)


class StopWindowDispatch(unittest.TestCase):
    def test_wm_close_calls_back_on_the_window_thread_every_time(self):
        api = FakeWin32()
        self.addCleanup(api.quit)
        threads = []
        window = winstop.start(lambda: threads.append(threading.current_thread().name), api=api)
        self.assertEqual(window.handle, HWND)
        self.assertEqual(api.created, [(winstop.CLASS_NAME, winstop.WINDOW_TITLE, "stop-window")])

        self.assertEqual(api.post(winstop.WM_CLOSE), 0)
        self.assertEqual(api.post(winstop.WM_CLOSE), 0)  # still there: a second Stop finds it too
        self.assertEqual(threads, ["stop-window", "stop-window"])
        self.assertEqual(api.default_calls, [])  # WM_CLOSE is not passed on (that would destroy it)

        self.assertEqual(api.post(WM_USER, 3, 4), 7)
        self.assertEqual(api.default_calls, [(HWND, WM_USER, 3, 4)])
        self.assertEqual(threads, ["stop-window", "stop-window"])

    def test_a_failing_callback_is_logged_and_the_window_lives_on(self):
        api = FakeWin32()
        self.addCleanup(api.quit)
        calls = []

        def failing():
            calls.append(1)
            raise RuntimeError("loop closed")

        winstop.start(failing, api=api)
        with self.assertLogs("kestrava", logging.ERROR) as logs:
            self.assertEqual(api.post(winstop.WM_CLOSE), 0)
            self.assertEqual(api.post(winstop.WM_CLOSE), 0)
        self.assertEqual(len(calls), 2)
        self.assertEqual(len(logs.records), 2)

    def test_no_window_is_a_warning_not_a_hang(self):
        api = FakeWin32(fail_creation=True)
        with self.assertLogs("kestrava", logging.WARNING) as logs:
            window = winstop.start(lambda: None, api=api)
        self.assertIsNone(window.handle)
        self.assertTrue(window.ready.is_set())
        self.assertIn("Stop requests from the host cannot be received", logs.output[0])

    def test_importing_the_module_starts_nothing(self):
        probe = ("import threading; from kestrava_relay.cli import winstop; "
                 "print(threading.active_count(), winstop.__name__)")
        result = subprocess.run([sys.executable, "-c", probe], cwd=SERVER_DIR, capture_output=True, text=True,
                                timeout=20)
        self.assertEqual((result.stdout, result.stderr), ("1 kestrava_relay.cli.winstop\n", ""))


class EarlyStopOnWindows(unittest.TestCase):
    def test_console_signals_and_the_window_all_lead_to_the_request(self):
        request = early_stop.StopRequest()
        started = []
        with mock.patch.object(early_stop.signal, "signal") as install:
            early_stop.install_early_stop(request, platform="win32", start_window=started.append)
        installed = {call.args[0]: call.args[1] for call in install.call_args_list}
        self.assertIn(signal.SIGINT, installed)  # Ctrl+C; Ctrl+Break too where SIGBREAK exists
        self.assertEqual(set(installed), set(early_stop.stop_signals("win32")))
        self.assertNotIn(getattr(signal, "SIGTERM"), installed)
        self.assertIs(installed[signal.SIGINT], request)
        self.assertEqual(started, [request])
        started[0]()
        self.assertTrue(request.requested)

    def test_wm_close_shuts_the_server_down_in_order(self):
        api = FakeWin32()
        self.addCleanup(api.quit)
        request = early_stop.StopRequest()
        with mock.patch.object(early_stop.signal, "signal"):
            early_stop.install_early_stop(request, platform="win32",
                                          start_window=lambda callback: winstop.start(callback, api=api))
        settings = Settings(host="127.0.0.1", port=free_port(socket.SOCK_DGRAM), admin_port=free_port())
        result = {}

        def player_then_close():
            try:
                wait_until_answering(settings.admin_port)
                with Player(settings.port, "stayer") as player:
                    player.join()
                    result["close"] = api.post(winstop.WM_CLOSE)
                    result["notice"] = player.receive_kind("notice", timeout=10)["kind"]
            except Exception as error:  # reported by the test thread
                result["error"] = error

        with tempfile.TemporaryDirectory() as folder:
            helper = threading.Thread(target=player_then_close)
            helper.start()
            code = asyncio.run(asyncio.wait_for(
                serving.serve(settings, os.path.join(folder, "kestrava-bans.json"), request, platform="win32"), 30))
            helper.join(10)
        self.assertNotIn("error", result)
        self.assertEqual(code, 0)
        self.assertEqual(result, {"close": 0, "notice": "shutdown"})


if __name__ == "__main__":
    unittest.main()
