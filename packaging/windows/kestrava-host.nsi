; The Windows installer of the host: a per-user installation into the user's own programs folder,
; with no administrator rights, a Start menu entry and an entry in the installed programs list.
; scripts/windows.sh builds it from the laid-out package:
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0 -DFILE_LISTS=DIR -DICON=app.ico -DOUTPUT=setup.exe kestrava-host.nsi
; FILE_LISTS holds install-files.nsh, uninstall-files.nsh and uninstall-folders.nsh, written by the
; script from the package's files.
;
; Silent use:  setup.exe /S   uninstall.exe /S   uninstall.exe /S /REMOVESETTINGS
; Uninstalling keeps the operator's settings (server\kestrava-server.json) and ban list
; (server\kestrava-bans.json) unless /REMOVESETTINGS is given or the user answers Yes when asked.

; A 64-bit installer for the 64-bit program: it runs where the program runs, and Wine's 64-bit-only
; builds can run it too.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define PRODUCT "Kestrava Online — Server Host"
!define FOLDER "Kestrava Online Server Host"
!define PROGRAM "kestrava-host.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KestravaOnlineServerHost"
!define SETTINGS_FILE "kestrava-server.json"
!define BANS_FILE "kestrava-bans.json"

Name "${PRODUCT}"
OutFile "${OUTPUT}"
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
VIAddVersionKey "LegalCopyright" "Kestrava Online"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var removeSettings

Function .onInit
    SetShellVarContext current
FunctionEnd

Section "Install"
    !include "${FILE_LISTS}\install-files.nsh"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The shortcut's working folder is the one SetOutPath names last.
    SetOutPath "$INSTDIR"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kestrava Online"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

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

Section "Uninstall"
    ; Only the files the installer put there: anything else in the folder stays, and so does the
    ; folder then.
    !include "${FILE_LISTS}\uninstall-files.nsh"
    ; Python's byte-code cache, written beside the server's scripts when it runs them.
    RMDir /r "$INSTDIR\server\__pycache__"

    ${If} $removeSettings != 1
        MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
            "Also remove the server settings and the list of banned IPs?$\n$\n$INSTDIR\server\${SETTINGS_FILE}$\n$INSTDIR\server\${BANS_FILE}" \
            /SD IDNO IDNO keepSettings
        StrCpy $removeSettings 1
    keepSettings:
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
