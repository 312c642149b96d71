; The Windows installer of Dispatra (scripts/package --windows makes it):
;   makensis -DVERSION=1.1.0.1 -DBIN_DIR=<folder of the .exe files> -DDATA_DIR=<packaging>
;            -DOUT_FILE=<setup .exe> Dispatra.nsi
; It installs for the whole PC, into Program Files, in the layout the program recognises as
; an install: bin\ holds the programs, share\kastrel\ the default Dispatra.ini, which the
; program copies into %LOCALAPPDATA%\Kastrel of each account at its first start.
; Silent use: Setup.exe /S [/SELFSTART=0|1] [/D=<folder>]; Uninstall.exe /S. While the program
; runs, both end with exit code 2 and change nothing.
Unicode true
Target amd64-unicode
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PRODUCT "Kastrel Dispatra"
; The headless program; the tray program takes its place in the menu and the Run key once it
; is built (define TRAY_PROGRAM=dispatra.exe).
!define DAEMON_PROGRAM "dispatrad.exe"
!ifdef TRAY_PROGRAM
  !define START_PROGRAM "${TRAY_PROGRAM}"
!else
  !define START_PROGRAM "${DAEMON_PROGRAM}"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
; The values the program itself writes for the htapp links at each start (under HKCU).
!define PROTOCOL_KEY "Software\Classes\htapp"
!define PROTOCOL_NAME "Kastrel Upload 自定义协议"
!define VERSION_KEY "SOFTWARE\Kastrel Dispatra"
; The instance mutex every start of the installed programs (dispatrad.exe and dispatra.exe)
; creates: a program that runs keeps its files open, and writes its ini again at exit.
!define INSTANCE_MUTEX "Global\Kastrel Dispatra"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} upload client setup"
VIAddVersionKey "LegalCopyright" "Kastrel developers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Before any file is touched: a running program is ended by the user, or nothing changes.
; Silent, it is a failure (exit code 2), not an install or uninstall that half happened.
!macro REFUSE_WHILE_RUNNING
  refuse_check:
    ; A handle, or no right to one (another account's program): either way it runs.
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${INSTANCE_MUTEX}") p.r0 ?e'
    Pop $1
    ${If} $0 <> 0
      System::Call 'kernel32::CloseHandle(p r0)'
    ${ElseIf} $1 <> 5
      Goto refuse_done
    ${EndIf}
    ${If} ${Silent}
      SetErrorLevel 2
      Quit
    ${EndIf}
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
      "${PRODUCT} is running (dispatrad.exe or dispatra.exe). End it first, then choose Retry; Cancel changes nothing." \
      IDRETRY refuse_check
    SetErrorLevel 2
    Quit
  refuse_done:
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

; $R0: "1" when the program is to start with the system. The account's own ini decides on an
; upgrade, the default ini on a first install; /SELFSTART= on the command line overrides both.
Function SelfStartWanted
  SetShellVarContext current
  StrCpy $R0 ""
  ${GetParameters} $R1
  ClearErrors
  ${GetOptions} $R1 "/SELFSTART=" $R0
  ${If} ${Errors}
    ReadINIStr $R0 "$LOCALAPPDATA\Kastrel\Dispatra.ini" "Upload" "SelfStart"
    ${If} $R0 == ""
      ReadINIStr $R0 "$INSTDIR\share\kastrel\Dispatra.ini" "Upload" "SelfStart"
    ${EndIf}
  ${Else}
    ; The default ini says the same, so that the program writes back what the PC does.
    WriteINIStr "$INSTDIR\share\kastrel\Dispatra.ini" "Upload" "SelfStart" $R0
  ${EndIf}
  ${If} $R0 == "1"
  ${OrIf} $R0 == "true"
    StrCpy $R0 "1"
  ${Else}
    StrCpy $R0 "0"
  ${EndIf}
  SetShellVarContext all
FunctionEnd

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR\bin"
  File "${BIN_DIR}\${DAEMON_PROGRAM}"
!ifdef TRAY_PROGRAM
  File "${BIN_DIR}\${TRAY_PROGRAM}"
!endif
  SetOutPath "$INSTDIR\share\kastrel"
  File "${DATA_DIR}\Dispatra.ini"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  CreateDirectory "$SMPROGRAMS\${PRODUCT}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\bin\${START_PROGRAM}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk" "$INSTDIR\Uninstall.exe"

  Call SelfStartWanted
  ${If} $R0 == "1"
    WriteRegStr HKLM "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\bin\${START_PROGRAM}" -OSBOOT'
  ${Else}
    DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  ${EndIf}

  ; For every account of the PC until the program's own start writes the account's key.
  DeleteRegKey HKLM "${PROTOCOL_KEY}"
  WriteRegStr HKLM "${PROTOCOL_KEY}" "" "${PROTOCOL_NAME}"
  WriteRegStr HKLM "${PROTOCOL_KEY}" "URL protocol" "$INSTDIR\bin\${START_PROGRAM}"
  WriteRegStr HKLM "${PROTOCOL_KEY}\DefaultIcon" "" "$INSTDIR\bin\${START_PROGRAM},0"
  ; The program in quotes, so that the blank in "Program Files" cannot end its name.
  WriteRegStr HKLM "${PROTOCOL_KEY}\shell\open\command" "" '"$INSTDIR\bin\${START_PROGRAM}" "%1"'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Kastrel"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bin\${START_PROGRAM},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; $R0: "1" when the text in $R1 begins with a program path of this install, quoted or not.
Function un.NamesThisInstall
  StrCpy $R0 "0"
  StrCpy $R2 $R1 1
  ${If} $R2 == '"'
    StrCpy $R1 $R1 "" 1
  ${EndIf}
  StrLen $R2 "$INSTDIR\bin\"
  StrCpy $R1 $R1 $R2
  ${If} $R1 == "$INSTDIR\bin\"
    StrCpy $R0 "1"
  ${EndIf}
FunctionEnd

; Everything but the tasks and the logs of the accounts: CourseInfo.xml, Log\ and the resume
; records of unfinished tasks stay for a later install.
Section "Uninstall"
  SetShellVarContext all
  Delete "$INSTDIR\bin\${DAEMON_PROGRAM}"
!ifdef TRAY_PROGRAM
  Delete "$INSTDIR\bin\${TRAY_PROGRAM}"
!endif
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\share\kastrel\Dispatra.ini"
  RMDir "$INSTDIR\share\kastrel"
  RMDir "$INSTDIR\share"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\${PRODUCT}\Uninstall ${PRODUCT}.lnk"
  RMDir "$SMPROGRAMS\${PRODUCT}"

  DeleteRegValue HKLM "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKLM "${PROTOCOL_KEY}"
  ReadRegStr $R1 HKCU "${PROTOCOL_KEY}\shell\open\command" ""
  Call un.NamesThisInstall
  ${If} $R0 == "1"
    DeleteRegKey HKCU "${PROTOCOL_KEY}"
  ${EndIf}
  ; The version hand-over would start a program that is gone.
  ReadRegStr $R1 HKCU "${VERSION_KEY}" "ExePath"
  Call un.NamesThisInstall
  ${If} $R0 == "1"
    DeleteRegValue HKCU "${VERSION_KEY}" "VerCount"
    DeleteRegValue HKCU "${VERSION_KEY}" "ExePath"
    DeleteRegKey /ifempty HKCU "${VERSION_KEY}"
  ${EndIf}

  SetShellVarContext current
  Delete "$LOCALAPPDATA\Kastrel\Dispatra.ini"
  RMDir "$LOCALAPPDATA\Kastrel"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
