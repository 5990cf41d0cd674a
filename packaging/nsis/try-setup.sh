#!/usr/bin/env bash
# Tries the setup program under Wine as an administrator and as a user would use it: a silent
# install for all users (with the PATH choice) and one for the current user only; each time the
# files, the Start-menu shortcut, the entry in the list of installed programs, the verb "Split
# with Quillop" on .mp3 files (in the install mode's hive) and the installed tool are where they
# belong, and the uninstaller then leaves nothing behind, the user's PATH as it was.
# Usage: try-setup.sh <setup.exe> <version> <wine prefix>
# Expects DISPLAY and a running Wine server for the prefix (common.sh's start_wine).
set -uo pipefail

setup=$(realpath "$1")
version=$2
export WINEPREFIX=$3 WINEDEBUG=-all
# Without Wine's menu builder, which copies Start-menu shortcuts into the Linux desktop's menus.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
# The setup program is 32-bit; under qemu-user Wine starts it only with less reserved memory.
[[ -f /proc/sys/fs/binfmt_misc/qemu-i386 ]] && export QEMU_RESERVED_VA=${QEMU_RESERVED_VA:-0x84000000}
drive=$WINEPREFIX/drive_c
failed=0

fail() { echo "  FAIL: $*"; failed=1; }
wine64() { /usr/lib/wine/wine64 "$@" </dev/null 2>/dev/null | tr -d '\r'; }
# What Windows keeps of installed programs and the user's environment, and the files outside
# Windows' own folder: compared before and after, they show what an uninstall left behind.
snapshot() {
  {
    local hive
    for hive in 'HKLM\Software' 'HKCU\Software' 'HKCU\Environment'; do
      wine64 reg export "$hive" "Z:${regfile//\//\\}" /y >/dev/null
      iconv -f UTF-16LE -t UTF-8 "$regfile" | grep -i quillop
    done
    # The user's programs folder is Windows' own, made by the first per-user install.
    (cd "$drive" && find . -path ./windows -prune -o -path '*/Temp' -prune -o -print |
      grep -v "^./users/[^/]*/AppData/Local/Programs$" | sort)
  } >"$1"
}
windows_path() { local p=${1//\//\\}; echo "C:\\$p"; }  # a folder of drive_c, as Windows writes it
value() {  # value <key> <name>: the registry value's data
  wine64 reg query "$1" /v "$2" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
default_value() {  # default_value <key>: the data of the key's unnamed value
  wine64 reg query "$1" /ve | sed -n 's/^ *([A-Za-z]*) *REG_[A-Z_]* *//p'
}

try() {  # try <mode> <folder> <uninstall key> <start menu folder> <extra setup options...>
  local mode=$1 dir=$2 key=$3 menu=$4
  shift 4
  echo "setup /S /$mode${*:+ $*}:"
  local start=$SECONDS
  timeout 300 /usr/lib/wine/wine "$setup" /S "/$mode" "$@" </dev/null >/dev/null 2>&1 ||
    fail "the setup program failed"
  echo "  installed in $((SECONDS - start)) s"
  local f
  for f in Quillop.exe cli/quillop.exe README.md LICENSE Uninstall.exe; do
    [[ -f $drive/$dir/$f ]] || fail "no $dir/$f"
  done
  [[ -f $drive/$menu/Quillop.lnk ]] || fail "no shortcut $menu/Quillop.lnk"
  [[ $(value "$key" DisplayName) == Quillop ]] || fail "$key has no DisplayName Quillop"
  [[ $(value "$key" DisplayVersion) == "$version" ]] || fail "$key has no DisplayVersion $version"
  [[ -n $(value "$key" Publisher) ]] || fail "$key has no Publisher"
  local size
  size=$(($(value "$key" EstimatedSize)))
  [[ $size -gt 0 ]] || fail "$key has no EstimatedSize"
  echo "  $key: version $(value "$key" DisplayVersion), $size KiB"
  local tool got
  tool="$(windows_path "$dir")\\cli\\quillop.exe"
  got=$(timeout 120 /usr/lib/wine/wine "$tool" --version </dev/null 2>/dev/null | tr -d '\r')
  echo "  $tool --version: $got"
  [[ $got == *"$version"* ]] || fail "the installed tool does not run"

  # The verb on .mp3 files, for all users or for this one as installed.
  local hive=HKCU verb want_command
  [[ $mode == AllUsers ]] && hive=HKLM
  verb="$hive\Software\Classes\SystemFileAssociations\.mp3\shell\QuillopSplit"
  want_command="\"$(windows_path "$dir")\Quillop.exe\" \"%1\""
  [[ $(default_value "$verb") == "Split with Quillop" ]] || fail "no verb 'Split with Quillop' in $verb"
  [[ $(default_value "$verb\command") == "$want_command" ]] ||
    fail "the verb's command is '$(default_value "$verb\command")', not '$want_command'"
  echo "  $verb: $(default_value "$verb\command")"

  # The PATH choice adds the tool's folder at the end of the user's PATH, or nothing.
  local want=$user_path
  [[ " $* " == *" /ADDTOPATH "* ]] && want="$user_path;$(windows_path "$dir")\\cli"
  [[ $(value 'HKCU\Environment' Path) == "$want" ]] ||
    fail "PATH is '$(value 'HKCU\Environment' Path)', not '$want'"

  local uninstall
  uninstall=$(value "$key" QuietUninstallString)
  [[ $uninstall == *Uninstall.exe*/S* ]] || fail "no QuietUninstallString"
  # The uninstaller copies itself away and returns at once: wait for the folder to go.
  timeout 300 /usr/lib/wine/wine "$(windows_path "$dir")\\Uninstall.exe" "/$mode" /S </dev/null \
    >/dev/null 2>&1 || fail "the uninstaller failed"
  local _
  for _ in $(seq 1 120); do
    [[ -e $drive/$dir ]] || break
    sleep 0.5
  done
  [[ -e $drive/$dir ]] && fail "$dir is still there a minute later"
  wine64 reg query "$verb" >/dev/null 2>&1 && fail "the uninstaller left $verb"
  echo "  uninstalled in $((SECONDS - start)) s in all"
}

before=$(mktemp) after=$(mktemp) regfile=$(mktemp)
trap 'rm -f "$before" "$after" "$regfile"' EXIT

# A PATH of the user's with an empty entry, which the uninstaller must give back as it was.
old_path=$(value 'HKCU\Environment' Path)
user_path='C:\keep;;C:\Other Tools'
wine64 reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$user_path" /f >/dev/null
snapshot "$before"

uninstall_key='Microsoft\Windows\CurrentVersion\Uninstall\Quillop'
pf='Program Files (x86)' wow=Wow6432Node\\
[[ -d $drive/$pf ]] || pf='Program Files' wow=''  # a 32-bit prefix has no "(x86)" folder
user=$(wine64 cmd /c 'echo %USERNAME%')
try AllUsers "$pf/Quillop" "HKLM\Software\\$wow$uninstall_key" \
  'ProgramData/Microsoft/Windows/Start Menu/Programs' /ADDTOPATH
try CurrentUser "users/$user/AppData/Local/Programs/Quillop" "HKCU\Software\\$uninstall_key" \
  "users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"

snapshot "$after"
if ! diff "$before" "$after" >/dev/null; then
  fail "the uninstaller left behind:"
  diff "$before" "$after" | sed -n 's/^> /    /p'
fi
if [[ -n $old_path ]]; then
  wine64 reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$old_path" /f >/dev/null
else
  wine64 reg delete 'HKCU\Environment' /v Path /f >/dev/null
fi
exit $failed
