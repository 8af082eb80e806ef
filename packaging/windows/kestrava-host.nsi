; The Windows installer of the host: a per-user installation into the user's own programs folder,
; with no administrator rights, a Start menu entry and an entry in the installed programs list.
; scripts/windows.sh builds it from the laid-out package:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DFILE_LISTS=DIR -DICON=app.ico -DOUTPUT=setup.exe \
;            -DSETTINGS_FILE=kestrava-server.json -DBANS_FILE=kestrava-bans.json kestrava-host.nsi
; FILE_LISTS holds install-files.nsh, uninstall-files.nsh and uninstall-folders.nsh, written by the
; script from the package's files.
;
; Silent use:  setup.exe /S [/D=FOLDER]   uninstall.exe /S   uninstall.exe /S /REMOVESETTINGS
; Uninstalling keeps the operator's settings (server\kestrava-server.json) and ban list
; (server\kestrava-bans.json) unless /REMOVESETTINGS is given or the user answers Yes when asked.
; Neither touches an installation whose host is running: silently they end with exit code 3 then,
; and with 2 when they stopped for another reason (a file in use, an earlier version that could not
; be removed).
; (uninstall.exe hands over to a copy of itself in the temporary folder and returns at once; its
; exit code is the uninstall's own only when run in place: uninstall.exe /S _?=FOLDER.)

; A 64-bit installer for the 64-bit program: it runs where the program runs, and Wine's 64-bit-only
; builds can run it too.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
; A file that cannot be written stops the installation (Retry or Cancel): skipping it would leave
; a mix of two versions.
AllowSkipFiles off

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Kestrava Online — Server Host"
!define FOLDER "Kestrava Online Server Host"
!define PROGRAM "kestrava-host.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define SHORTCUT_DESCRIPTION "Start the Kestrava Online relay server and look after its players"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KestravaOnlineServerHost"
; The operator's two files, as server/contract.json names them (scripts/windows.sh reads it).
!ifndef SETTINGS_FILE
    !error "SETTINGS_FILE must be defined: the name of the settings file"
!endif
!ifndef BANS_FILE
    !error "BANS_FILE must be defined: the name of the ban list"
!endif
!define HOST_RUNNING "${PRODUCT} is running. Close it (this stops the server), then click Retry."
; The exit code of a silent run that found the host running and changed nothing.
!define EXIT_HOST_RUNNING 3

Name "${PRODUCT}"
OutFile "${OUTPUT}"
BrandingText "${PRODUCT} ${VERSION}"
; Everything lives in the user's own folders and registry hive: no elevation, and the server
; folder stays writable for the user who runs the host.
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${FOLDER}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 The Kestrava Online developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.ConfirmLeave
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var removeSettings
; The folder of the installation that the uninstall entry names, or empty.
Var earlierFolder

; --- A running host ------------------------------------------------------------------------------

; HostRuns: takes a folder from the stack and pushes 1 when the host in it is running, else 0.
; Windows refuses to open a running program's file for writing, whichever account started it;
; opening it to append, and closing it again, changes nothing in it.
; HostClosed: takes a folder from the stack; while the host in it runs, asks the user to close it
; (Retry or Cancel; silently, Cancel at once). Pushes 1 once it is closed, 0 when cancelled.
!macro HOST_FUNCTIONS PREFIX
Function ${PREFIX}HostRuns
    Exch $R0
    Push $R1
    StrCpy $R1 0
    ${If} ${FileExists} "$R0\${PROGRAM}"
        ClearErrors
        FileOpen $R1 "$R0\${PROGRAM}" a
        ${If} ${Errors}
            StrCpy $R1 1
        ${Else}
            FileClose $R1
            StrCpy $R1 0
        ${EndIf}
    ${EndIf}
    StrCpy $R0 $R1
    Pop $R1
    Exch $R0
FunctionEnd

Function ${PREFIX}HostClosed
    Exch $R0
    Push $R1
    retry:
    Push $R0
    Call ${PREFIX}HostRuns
    Pop $R1
    ${If} $R1 == 1
        DetailPrint "${HOST_RUNNING}"
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${HOST_RUNNING}" /SD IDCANCEL IDRETRY retry
        StrCpy $R0 0
    ${Else}
        StrCpy $R0 1
    ${EndIf}
    Pop $R1
    Exch $R0
FunctionEnd
!macroend

!insertmacro HOST_FUNCTIONS ""
!insertmacro HOST_FUNCTIONS "un."

; --- Installing ------------------------------------------------------------------------------------

Function .onInit
    SetShellVarContext current
    ReadRegStr $earlierFolder HKCU "${UNINSTALL_KEY}" "InstallLocation"
FunctionEnd

; Pushes 1 when no host runs from the chosen folder nor from the installation an upgrade replaces.
Function HostClosedEverywhere
    Push $INSTDIR
    Call HostClosed
    Pop $0
    ${If} $0 == 1
    ${AndIf} $earlierFolder != ""
        Push $earlierFolder
        Call HostClosed
        Pop $0
    ${EndIf}
    Push $0
FunctionEnd

Function DirectoryLeave
    Call HostClosedEverywhere
    Pop $0
    ${If} $0 != 1
        Abort
    ${EndIf}
FunctionEnd

; An upgrade removes the installed version first with its own uninstaller, which knows its own
; files: files this version no longer ships do not linger. Run silently it keeps the settings and
; the ban list. _?= runs it in place and waits for it, so its exit code is its result.
Function RemoveEarlierInstallation
    ${If} $earlierFolder == ""
    ${OrIfNot} ${FileExists} "$earlierFolder\uninstall.exe"
        Return
    ${EndIf}
    DetailPrint "Removing the installed version from $earlierFolder"
    ClearErrors
    ExecWait '"$earlierFolder\uninstall.exe" /S _?=$earlierFolder' $0
    ${If} ${Errors}
    ${OrIf} $0 != 0
        MessageBox MB_OK|MB_ICONSTOP \
            "The installed version in $earlierFolder could not be removed (exit code $0), so nothing was installed. Its uninstaller stays; run it, or run this installer again." \
            /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
    ; Run in place, the uninstaller cannot delete itself.
    Delete "$earlierFolder\uninstall.exe"
    RMDir "$earlierFolder"
FunctionEnd

Section "Install"
    ; Silently the directory page is skipped; and the host may have been started since.
    Call HostClosedEverywhere
    Pop $0
    ${If} $0 != 1
        SetErrorLevel ${EXIT_HOST_RUNNING}
        Quit
    ${EndIf}
    Call RemoveEarlierInstallation

    !include "${FILE_LISTS}\install-files.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The shortcut's working folder is the one SetOutPath names last.
    SetOutPath "$INSTDIR"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0 SW_SHOWNORMAL "" \
        "${SHORTCUT_DESCRIPTION}"

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kestrava Online"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ; YYYYMMDD in local time, as the installed programs list reads it.
    ${GetTime} "" "L" $0 $1 $2 $3 $4 $5 $6
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallDate" "$2$1$0"
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

; --- Uninstalling ----------------------------------------------------------------------------------

Function un.onInit
    SetShellVarContext current
    StrCpy $removeSettings 0
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} $0 "/REMOVESETTINGS" $1
    ${IfNot} ${Errors}
        StrCpy $removeSettings 1
    ${EndIf}
FunctionEnd

; Asks, before anything is removed, whether the operator's files go too; only about the files
; that exist. Pushes 0 when the user cancels, else 1.
Function un.AskAboutSettings
    StrCpy $1 ""
    ${If} ${FileExists} "$INSTDIR\server\${SETTINGS_FILE}"
        StrCpy $1 "$1$\n$INSTDIR\server\${SETTINGS_FILE}"
    ${EndIf}
    ${If} ${FileExists} "$INSTDIR\server\${BANS_FILE}"
        StrCpy $1 "$1$\n$INSTDIR\server\${BANS_FILE}"
    ${EndIf}
    ${If} $removeSettings == 1
    ${OrIf} $1 == ""
        Push 1
        Return
    ${EndIf}
    MessageBox MB_YESNOCANCEL|MB_ICONQUESTION|MB_DEFBUTTON2 \
        "Also remove the server settings and the list of banned IPs?$\n$1$\n$\nNo keeps them, and the folder that holds them, for a later installation." \
        IDYES remove IDNO keep
    Push 0
    Return
    remove:
    StrCpy $removeSettings 1
    keep:
    Push 1
FunctionEnd

Function un.ConfirmLeave
    Push $INSTDIR
    Call un.HostClosed
    Pop $0
    ${If} $0 != 1
        Abort
    ${EndIf}
    Call un.AskAboutSettings
    Pop $0
    ${If} $0 != 1
        Abort
    ${EndIf}
FunctionEnd

; Ends the uninstall with exit code 2, keeping the uninstaller, its entry and the shortcut, so that
; the user can finish it later.
!macro STOP_UNINSTALL TEXT
    MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
    SetErrorLevel 2
    Abort "${TEXT}"
!macroend

Section "Uninstall"
    ; Silently the confirmation page is skipped; and the host may have been started since.
    Push $INSTDIR
    Call un.HostClosed
    Pop $0
    ${If} $0 != 1
        SetErrorLevel ${EXIT_HOST_RUNNING}
        Quit
    ${EndIf}

    ; The program first: while something holds it, nothing else is touched.
    ClearErrors
    Delete "$INSTDIR\${PROGRAM}"
    ${If} ${Errors}
        !insertmacro STOP_UNINSTALL "$INSTDIR\${PROGRAM} could not be removed: nothing was uninstalled. Close ${PRODUCT}, then uninstall again."
    ${EndIf}
    ; Only the files the installer put there: anything else in the folder stays, and so does the
    ; folder then.
    ClearErrors
    !include "${FILE_LISTS}\uninstall-files.nsh"
    ; Python's byte-code cache, written beside the server's scripts when it runs them.
    RMDir /r "$INSTDIR\server\__pycache__"
    ${If} ${Errors}
        !insertmacro STOP_UNINSTALL "Some files in $INSTDIR could not be removed (see the details). Close what uses them, then uninstall again."
    ${EndIf}

    ${If} $removeSettings == 1
        Delete "$INSTDIR\server\${SETTINGS_FILE}"
        Delete "$INSTDIR\server\${BANS_FILE}"
    ${EndIf}
    Delete "$INSTDIR\uninstall.exe"
    !include "${FILE_LISTS}\uninstall-folders.nsh"
    Delete "${SHORTCUT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
