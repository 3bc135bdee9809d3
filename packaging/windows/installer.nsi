; The Windows installer of TAV-MOLUpdate, made by
; packaging/windows/make-release.sh, which passes every ${...} below with -D.
;
; By default it installs for the user who runs it, without administrator
; rights, into %LOCALAPPDATA%\Programs\TAV-MOLUpdate, with a Start-menu entry
; and an entry in the list of installed programs. /ALLUSERS installs for all
; users into Program Files instead; that needs the installer started as
; administrator, and adds the inbound firewall rule the display unit's
; reports need on the device network. /S installs (and the uninstaller
; uninstalls) without asking.
;
; An installer made with update files (UPDATE_FILES_DIR) is the installer of
; one firmware release: it puts the two files beside the program, where the
; program looks for them, and a later release's installer replaces them.

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestSupportedOS Win10
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include x64.nsh

!define PRODUCT "TAV-MOLUpdate"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define FIREWALL_RULE "TAV-MOLUpdate display unit reports"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "LegalCopyright" "${COPYRIGHT}"

Var AllUsers

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This installs ${PRODUCT}, the firmware updater of the TAV-MOL USB DJ controller, for you alone: no administrator rights are needed.$\r$\n$\r$\n${WELCOME_FILES}$\r$\nUsing the zip instead? Unpack the whole folder first (right-click, Extract All): started inside the zip, Windows cannot find hidport.dll.$\r$\n$\r$\nFor all users, with the firewall rule the display unit needs: start this installer as administrator with /ALLUSERS."
!define MUI_FINISHPAGE_RUN "$INSTDIR\TAV-MOLUpdate.exe"
!define MUI_FINISHPAGE_RUN_NOTCHECKED

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${LICENSE_FILE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP|MB_OK "${PRODUCT} needs 64-bit Windows." /SD IDOK
    Abort
  ${EndIf}
  SetRegView 64
  StrCpy $AllUsers 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    UserInfo::GetAccountType
    Pop $R2
    ${If} $R2 != "Admin"
      MessageBox MB_ICONSTOP|MB_OK "An installation for all users needs administrator rights: start the installer as administrator, or without /ALLUSERS for yourself alone." /SD IDOK
      SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
      Quit
    ${EndIf}
    StrCpy $AllUsers 1
    SetShellVarContext all
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${Else}
    SetShellVarContext current
  ${EndIf}
FunctionEnd

!macro WriteUninstallEntry ROOT
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\TAV-MOLUpdate.exe,0"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr ${ROOT} "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD ${ROOT} "${UNINSTALL_KEY}" "AllUsers" $AllUsers
!macroend

Section "TAV-MOLUpdate" SecMain
  SectionIn RO
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "${STAGE}\TAV-MOLUpdate.exe"
  File "${STAGE}\hidport.dll"
  File "${STAGE}\tavmsg.dll"
  File "${STAGE}\README.txt"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
!ifdef UPDATE_FILES_DIR
  ; The release's update files, beside the program; a later release's
  ; installer overwrites them.
  File "${UPDATE_FILES_DIR}\TAV-MOL_UP.upd"
  File "${UPDATE_FILES_DIR}\TAVMOL.UPD"
!endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\TAV-MOLUpdate.exe" "" "$INSTDIR\TAV-MOLUpdate.exe" 0
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  ${If} $AllUsers == 1
    !insertmacro WriteUninstallEntry HKLM
    ; The display unit's reports come in on the program's port from the
    ; device network only, which Windows files as an unidentified (public)
    ; network; without the rule Windows asks, and only an administrator may
    ; answer.
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow protocol=TCP localport=${REPORT_PORT} remoteip=${DEVICE_NETWORK} program="$INSTDIR\TAV-MOLUpdate.exe" profile=any'
    Pop $R0
    ${If} $R0 != 0
      DetailPrint "The firewall rule could not be added (netsh: $R0); Windows will ask when the display unit's reports first arrive."
    ${EndIf}
  ${Else}
    !insertmacro WriteUninstallEntry HKCU
  ${EndIf}
SectionEnd

Function un.onInit
  SetRegView 64
  ReadRegDWORD $AllUsers HKLM "${UNINSTALL_KEY}" "AllUsers"
  ReadRegStr $R0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $AllUsers == 1
  ${AndIf} $R0 == $INSTDIR
    SetShellVarContext all
  ${Else}
    StrCpy $AllUsers 0
    SetShellVarContext current
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Delete "$INSTDIR\TAV-MOLUpdate.exe"
  Delete "$INSTDIR\hidport.dll"
  Delete "$INSTDIR\tavmsg.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\TAV-MOL_UP.upd"
  Delete "$INSTDIR\TAVMOL.UPD"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: a file of the user's own in the folder stays, and so does
  ; the folder then.
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  ${If} $AllUsers == 1
    nsExec::ExecToLog '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
    Pop $R0
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ${Else}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    ; The installer made it where the user had none; only if empty.
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}
SectionEnd
