/*
 * A stand-in for the Python interpreter on a Windows machine without Python, for the smoke test of
 * the Windows package (scripts/windows.sh). Built as python.exe, a console program, and put first on
 * the PATH, it plays just enough of "python" for the host:
 *
 *   python --version                                      prints a version, exit code 0
 *   python consumer_server_cli.py serve --config FILE     a pretend relay server (below)
 *
 * The pretend server prints a few lines on standard output and one on standard error, answers
 * "stats" and "clients" on 127.0.0.1 at the settings file's admin_port (7779 without one) with one
 * JSON line each, with counters that grow with its uptime, and ends with exit code 0 when it is asked
 * to stop the ways the host and a console can ask: WM_CLOSE to its hidden top-level window or to its
 * main thread (what QProcess::terminate sends), Ctrl+C or Ctrl+Break. When the environment names a
 * file in KESTRAVA_STANDIN_EVENTS it appends one line per event there (start, each admin request,
 * the stop request and the exit), so that a test can tell a clean stop from a kill. Paths go out in
 * UTF-8 both there and on standard output, as the real server writes them, so that a folder with
 * non-ASCII characters can be checked end to end.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define DEFAULT_ADMIN_PORT 7779
#define DEFAULT_GAME_PORT 7777
#define REQUEST_LIMIT 65536
#define REQUEST_TIMEOUT_MS 5000

static DWORD mainThreadId;
static HANDLE stopEvent;
static ULONGLONG startTick;
static int gamePort = DEFAULT_GAME_PORT;
static const char *volatile stopReason = "none";

static void recordEvent(const char *format, ...)
{
    const wchar_t *path = _wgetenv(L"KESTRAVA_STANDIN_EVENTS");
    if (!path || !*path)
        return;
    FILE *file = _wfopen(path, L"ab");
    if (!file)
        return;
    va_list arguments;
    va_start(arguments, format);
    fprintf(file, "pid %lu: ", (unsigned long)GetCurrentProcessId());
    vfprintf(file, format, arguments);
    fputc('\n', file);
    va_end(arguments);
    fclose(file);
}

/* The host reads a pipe: every line goes out at once. */
static void say(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    vfprintf(stream, format, arguments);
    fputc('\n', stream);
    fflush(stream);
    va_end(arguments);
}

/* UTF-8, whatever the console's code page: printf's %ls would go through the ANSI code page and
 * turn every character outside it into '?'. */
static const char *utf8(const wchar_t *text, char *buffer, int size)
{
    if (!WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, size, NULL, NULL))
        snprintf(buffer, (size_t)size, "(path not convertible: error %lu)", (unsigned long)GetLastError());
    return buffer;
}

static void requestStop(const char *reason)
{
    stopReason = reason;
    PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
}

static BOOL WINAPI onConsoleControl(DWORD type)
{
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        requestStop(type == CTRL_C_EVENT ? "Ctrl+C" : "Ctrl+Break");
        return TRUE;
    }
    return FALSE;
}

static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_CLOSE) {
        requestStop("WM_CLOSE");
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

/* A hidden top-level window: QProcess::terminate posts WM_CLOSE to every top-level window of the
 * process (a message-only window would not be among them) and to its main thread. */
static HWND createStopWindow(void)
{
    WNDCLASSW windowClass;
    memset(&windowClass, 0, sizeof windowClass);
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(NULL);
    windowClass.lpszClassName = L"KestravaStandInStop";
    if (!RegisterClassW(&windowClass))
        return NULL;
    return CreateWindowExW(0, windowClass.lpszClassName, L"Kestrava stand-in", WS_OVERLAPPED, 0, 0, 0, 0,
                           NULL, NULL, windowClass.hInstance, NULL);
}

static char settingsText[REQUEST_LIMIT];

static void readSettings(const wchar_t *path)
{
    settingsText[0] = '\0';
    FILE *file = _wfopen(path, L"rb");
    if (!file)
        return;
    size_t length = fread(settingsText, 1, sizeof settingsText - 1, file);
    fclose(file);
    settingsText[length] = '\0';
}

/* A port from the settings file, found by a plain text search: enough for the files the test writes. */
static int portSetting(const char *key, int fallback)
{
    const char *found = strstr(settingsText, key);
    if (!found)
        return fallback;
    const char *value = found + strlen(key);
    while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n' || *value == ':')
        ++value;
    long port = strtol(value, NULL, 10);
    return port >= 1 && port <= 65535 ? (int)port : fallback;
}

/* The value of "cmd" in a compact request line, or an empty string. */
static void commandOf(const char *request, char *command, size_t size)
{
    command[0] = '\0';
    const char *key = strstr(request, "\"cmd\":\"");
    if (!key)
        return;
    const char *value = key + strlen("\"cmd\":\"");
    size_t length = strcspn(value, "\"");
    if (length >= size)
        return;
    memcpy(command, value, length);
    command[length] = '\0';
}

static void answer(SOCKET client, const char *command, char *reply, size_t size)
{
    double uptime = (double)(GetTickCount64() - startTick) / 1000.0;
    unsigned long packets = (unsigned long)(uptime * 20.0);
    if (strcmp(command, "stats") == 0) {
        snprintf(reply, size,
                 "{\"ok\":true,\"data\":{\"connected_clients\":2,\"uptime_seconds\":%.3f,"
                 "\"transform_packets_received\":%lu,\"transform_packets_broadcast\":%lu,"
                 "\"world_state_packets_received\":%lu,\"world_state_packets_broadcast\":%lu,"
                 "\"host\":\"127.0.0.1\",\"port\":\"%d\",\"malformed_packets\":0}}\n",
                 uptime, packets, packets, packets / 4, packets / 4, gamePort);
    } else if (strcmp(command, "clients") == 0) {
        snprintf(reply, size,
                 "{\"ok\":true,\"data\":{\"clients\":["
                 "{\"player_id\":1,\"address\":\"127.0.0.1:50001\",\"label\":\"stand-in-1\","
                 "\"connected_at\":1700000000.0,\"packets_sent\":%lu},"
                 "{\"player_id\":2,\"address\":\"127.0.0.1:50002\",\"label\":\"stand-in-2\","
                 "\"connected_at\":1700000001.0,\"packets_sent\":%lu}]}}\n",
                 packets / 2, packets / 2);
    } else {
        snprintf(reply, size, "{\"ok\":false,\"error\":\"Unknown command\"}\n");
    }
    send(client, reply, (int)strlen(reply), 0);
}

static void serveOneRequest(SOCKET client)
{
    static char request[REQUEST_LIMIT + 1];
    static char reply[2048];
    DWORD timeout = REQUEST_TIMEOUT_MS;
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof timeout);
    int received = 0;
    while (received < REQUEST_LIMIT && !memchr(request, '\n', (size_t)received)) {
        int count = recv(client, request + received, REQUEST_LIMIT - received, 0);
        if (count <= 0)
            break;
        received += count;
    }
    request[received] = '\0';
    char command[32];
    commandOf(request, command, sizeof command);
    recordEvent("admin %s", command[0] ? command : "(none)");
    answer(client, command, reply, sizeof reply);
    shutdown(client, SD_SEND);
    closesocket(client);
}

static DWORD WINAPI adminThread(LPVOID parameter)
{
    SOCKET listener = (SOCKET)(ULONG_PTR)parameter;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        struct timeval wait = {0, 200 * 1000};
        if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0)
            return 0;
        if (select(0, &readable, NULL, NULL, &wait) <= 0)
            continue;
        SOCKET client = accept(listener, NULL, NULL);
        if (client != INVALID_SOCKET)
            serveOneRequest(client);
    }
}

static SOCKET listenOnAdminPort(int port)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET)
        return INVALID_SOCKET;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((u_short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 16) != 0) {
        closesocket(listener);
        return INVALID_SOCKET;
    }
    return listener;
}

static int serve(const wchar_t *settingsPath)
{
    mainThreadId = GetCurrentThreadId();
    startTick = GetTickCount64();
    stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    /* Makes the message queue before anyone can post to it. */
    MSG message;
    PeekMessageW(&message, NULL, WM_USER, WM_USER, PM_NOREMOVE);
    HWND window = createStopWindow();
    SetConsoleCtrlHandler(onConsoleControl, TRUE);

    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
        say(stderr, "ERROR Winsock did not start");
        return 1;
    }
    readSettings(settingsPath);
    int port = portSetting("\"admin_port\"", DEFAULT_ADMIN_PORT);
    gamePort = portSetting("\"port\"", DEFAULT_GAME_PORT);
    SOCKET listener = listenOnAdminPort(port);
    if (listener == INVALID_SOCKET) {
        say(stderr, "ERROR Cannot open the admin port 127.0.0.1:%d", port);
        recordEvent("exit 1 (admin port %d in use)", port);
        return 1;
    }
    wchar_t folder[MAX_PATH];
    if (!GetCurrentDirectoryW(MAX_PATH, folder))
        folder[0] = L'\0';
    static char folderText[4 * MAX_PATH], settingsPathText[4 * REQUEST_LIMIT];
    utf8(folder, folderText, sizeof folderText);
    utf8(settingsPath, settingsPathText, sizeof settingsPathText);
    recordEvent("serving, admin port %d, stop window %s", port, window ? "made" : "missing");
    recordEvent("folder %s", folderText);
    recordEvent("settings %s", settingsPathText);
    say(stdout, "INFO Kestrava Online relay server stand-in: a Windows test program, not Python");
    say(stdout, "INFO Settings: %s", settingsPathText);
    say(stdout, "INFO Admin channel on 127.0.0.1:%d", port);
    say(stderr, "WARNING No players will join a stand-in");

    HANDLE thread = CreateThread(NULL, 0, adminThread, (LPVOID)(ULONG_PTR)listener, 0, NULL);
    while (GetMessageW(&message, NULL, 0, 0) > 0) {
        if (message.hwnd == NULL && message.message == WM_CLOSE) {
            requestStop("WM_CLOSE");
            continue;
        }
        DispatchMessageW(&message);
    }
    SetEvent(stopEvent);
    WaitForSingleObject(thread, INFINITE);
    closesocket(listener);
    WSACleanup();
    say(stdout, "INFO Stopped (%s)", stopReason);
    recordEvent("exit 0 after %s", stopReason);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc == 2 && wcscmp(argv[1], L"--version") == 0) {
        say(stdout, "Python 3.11.9");
        return 0;
    }
    if (argc == 5 && wcscmp(argv[1], L"consumer_server_cli.py") == 0 && wcscmp(argv[2], L"serve") == 0 &&
        wcscmp(argv[3], L"--config") == 0) {
        return serve(argv[4]);
    }
    say(stderr, "python (stand-in): only --version and consumer_server_cli.py serve --config FILE");
    return 2;
}
