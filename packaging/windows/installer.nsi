; The Stowvane installer for Windows: per user, into the user's programs folder, with a Start menu
; entry and an uninstaller. It sets up no autostart: the client's first run does that. /S installs
; (and uninstalls) silently. Built by scripts/build-windows:
;   makensis -DVERSION=1.2.3 -DTREE=<install tree> -DICON=<ico> -DUNINSTALL_LIST=<nsh> -DOUTFILE=<setup.exe> installer.nsi
; UNINSTALL_LIST deletes exactly the installed files and folders, so the uninstaller removes nothing
; that it did not put there.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinVer.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Stowvane"

Name "Stowvane"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Stowvane"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Stowvane ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "Stowvane"
VIAddVersionKey "CompanyName" "Stowvane"
VIAddVersionKey "FileDescription" "Stowvane setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Stowvane"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\stowvane.exe"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The engine is a Go 1.24 program, which needs Windows 10 or later.
Function .onInit
    ${IfNot} ${AtLeastBuild} 10240
        MessageBox MB_OK|MB_ICONSTOP "Stowvane needs Windows 10 or later." /SD IDOK
        Abort
    ${EndIf}
FunctionEnd

Section "Stowvane"
    SetShellVarContext current
    ; The folder above the install folder ($LOCALAPPDATA\Programs) may be made here; if so, the
    ; uninstaller takes it away again when nothing else is in it.
    ${GetParent} "$INSTDIR" $R0
    IfFileExists "$R0\*.*" parent_exists
    WriteRegStr HKCU "${UNINSTALL_KEY}" "MadeFolder" "$R0"
parent_exists:
    SetOutPath "$INSTDIR"
    File /r "${TREE}\*.*"
    WriteUninstaller "$INSTDIR\uninstall.exe"
    CreateShortCut "$SMPROGRAMS\Stowvane.lnk" "$INSTDIR\stowvane.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Stowvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Stowvane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\stowvane.exe"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    ; What the client's first run set up: its autostart value and its two tasks.
    DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Stowvane"
    nsExec::Exec 'schtasks /Delete /TN "com.stowvane.updater" /F'
    Pop $0
    nsExec::Exec 'schtasks /Delete /TN "com.stowvane" /F'
    Pop $0
    ; The account password in the Credential Manager (a generic credential, type 1).
    System::Call 'advapi32::CredDeleteW(w "Stowvane/account", i 1, i 0) i .r0'
    Delete "$SMPROGRAMS\Stowvane.lnk"
    !include "${UNINSTALL_LIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "MadeFolder"
    StrCmp $R0 "" +2
    RMDir "$R0"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; The user's backups settings and logs (the data directory in the profile) stay.
SectionEnd
