#!/usr/bin/env bash
# The Debian package of this build: it builds, declares its files and its dependencies, installs
# into and is removed from a throwaway dpkg root (this machine's packages never change), apt can
# resolve it, and the packaged program runs from where the package put it.
# Usage: package_test.sh <source folder> <program>
set -euo pipefail
src=$1
program=$2
work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
  # A copy that installed itself after all runs detached: end it too.
  holder=$(cat "$work/home/runtime/VelkorWhatsApp.lock" 2>/dev/null || true)
  if [[ -n $holder && $(readlink "/proc/$holder/exe" 2>/dev/null) == "$work"/* ]]; then
    kill -KILL "$holder" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package_test: $*" >&2
  exit 1
}

deb=$(VELKOR_PACKAGE_PROGRAM=$program VELKOR_PACKAGE_OUT=$work VELKOR_PACKAGE_LEVEL=1 \
  "$src/scripts/package")
[[ $(basename "$deb") == velkor-whatsapp_1.2.0_amd64.deb ]] || fail "named $deb"

for field in Package=velkor-whatsapp Version=1.2.0 Architecture=amd64; do
  value=$(dpkg-deb --field "$deb" "${field%%=*}")
  [[ $value == "${field#*=}" ]] || fail "${field%%=*} is '$value'"
done
depends=$(dpkg-deb --field "$deb" Depends)
names=" $(sed 's/([^)]*)//g; s/[,|]/ /g' <<<"$depends" | tr -s ' ') "
# The desktop's libraries come from the modules the program carries, not from the program.
desktop_libs=(libgtk-3-0 libwebkit2gtk-4.1-0)
command -v dpkg-shlibdeps >/dev/null && desktop_libs+=(libx11-6 libcairo2 libpango-1.0-0)
for lib in libc6 libstdc++6 libssl3 libcurl4 libsqlite3-0 "${desktop_libs[@]}"; do
  [[ $names == *" $lib "* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(tr ' ' '\n' <<<"$names" | sed '/^$/d' | sort | uniq -d) == "" ]] ||
  fail "Depends names a package twice: $depends"

# The Maintainer is a setting of the package's build, with a placeholder until it is set, and
# only a "Name <address>" is taken.
[[ $(dpkg-deb --field "$deb" Maintainer) == "Velkor <support@velkor.invalid>" ]] ||
  fail "Maintainer is '$(dpkg-deb --field "$deb" Maintainer)'"
mkdir -p "$work/other"
other=$(VELKOR_PACKAGE_MAINTAINER="Shop Team <team@example.org>" VELKOR_PACKAGE_PROGRAM=$program \
  VELKOR_PACKAGE_OUT=$work/other VELKOR_PACKAGE_LEVEL=0 "$src/scripts/package")
[[ $(dpkg-deb --field "$other" Maintainer) == "Shop Team <team@example.org>" ]] ||
  fail "VELKOR_PACKAGE_MAINTAINER gave '$(dpkg-deb --field "$other" Maintainer)'"
rm -rf "$work/other"
for bad in "team@example.org" "Shop Team" $'Shop\nDepends: x <a@b.example>'; do
  if VELKOR_PACKAGE_MAINTAINER=$bad VELKOR_PACKAGE_PROGRAM=$program VELKOR_PACKAGE_OUT=$work/bad \
    VELKOR_PACKAGE_LEVEL=0 "$src/scripts/package" >/dev/null 2>&1; then
    fail "a Maintainer of '$bad' was taken"
  fi
done
rm -rf "$work/bad"
# Each name is a real package: this machine, where the program was built and runs, has it.
for name in $names; do
  [[ $(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) == "install ok installed" ]] ||
    fail "$name (in Depends) is not an installed package here"
done

contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $NF}')
expected=(
  "-rwxr-xr-x root/root ./usr/bin/velkor-whatsapp"
  "-rw-r--r-- root/root ./usr/share/applications/velkor-whatsapp.desktop"
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/velkor-whatsapp.svg"
  "-rw-r--r-- root/root ./usr/share/velkor-whatsapp/packaged"
)
for size in 16 32 48 64 128 256; do
  expected+=("-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/velkor-whatsapp.png")
done
for line in "${expected[@]}"; do
  grep -qxF -- "$line" <<<"$contents" || fail "contents lack '$line':"$'\n'"$contents"
done

dpkg -x "$deb" "$work/x"
sections=$(readelf -S "$work/x/usr/bin/velkor-whatsapp")
[[ $sections != *.debug_info* ]] || fail "not stripped"
desktop-file-validate "$work/x/usr/share/applications/velkor-whatsapp.desktop" ||
  fail "the menu entry does not validate"

# Installed and removed with dpkg in a root of its own.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkgr=(dpkg --root="$root" --admindir="$root/var/lib/dpkg" --log=/dev/null --force-not-root)
"${dpkgr[@]}" --force-depends -i "$deb" >/dev/null 2>&1 || fail "dpkg -i failed"
[[ -x $root/usr/bin/velkor-whatsapp ]] || fail "dpkg -i installed no program"
"${dpkgr[@]}" -r velkor-whatsapp >/dev/null 2>&1 || fail "dpkg -r failed"
[[ ! -e $root/usr/bin/velkor-whatsapp && ! -e $root/usr/share/applications/velkor-whatsapp.desktop ]] ||
  fail "dpkg -r left files behind"

# apt resolves it against this machine's packages (a simulation: nothing is installed).
if command -v apt-get >/dev/null; then
  plan=$(apt-get -s install "$deb" 2>&1 || true)
  grep -q '^Inst velkor-whatsapp ' <<<"$plan" || fail "apt cannot install it: $plan"
fi

# The packaged program belongs to the package manager: asked to install itself, it runs where it
# is, keeping its data in the user's data folder.
home=$work/home
mkdir -p "$home/runtime"
chmod 700 "$home/runtime"
env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin VELKOR_HEADLESS=1 \
  VELKOR_INSTALL=1 ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
  "$work/x/usr/bin/velkor-whatsapp" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
for _ in $(seq 600); do
  grep -q 'is running at' "$work/out.txt" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q 'is running at' "$work/out.txt" || fail "the packaged program did not start: $(cat "$work/err.txt")"
[[ $(tr -d '\n' <"$home/runtime/VelkorWhatsApp.lock") == "$pid" ]] || fail "another copy serves"
[[ ! -e $home/.local/lib ]] || fail "the packaged program installed itself"
[[ -f $home/.local/share/VelkorWhatsApp/velkor.log ]] || fail "no data folder in the home folder"
kill -TERM "$pid"
wait "$pid" || fail "the packaged program exited with $?"
pid=""
echo "package_test: ok"
