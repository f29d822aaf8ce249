#!/usr/bin/env bash
# Builds the Debian package twice (the version and a higher rebuild of the same programs), checks
# its files and modes, runs lintian, runs the maintainer scripts in a scratch root against stand-in
# systemctl, getent and groupadd, and then, as root on a disposable machine, installs, upgrades,
# removes and purges it for real. VAULTRIX_PACKAGE_TEST_REAL=0 skips the real install.
# Not part of the suite: it needs a Release build and, for the last part, the machine itself.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "FEHLER: $*" >&2
  exit 1
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  "$@" || fail "$what"
}

SUDO=""
[[ $(id -u) -ne 0 ]] && SUDO="sudo"
if ! dpkg-query -W -f='${Status}' lintian 2>/dev/null | grep -q "install ok installed"; then
  echo "== lintian kuruluyor"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends lintian >/dev/null
fi

WORK=$(mktemp -d /tmp/vaultrix-package-test.XXXXXX)
REAL_CLEANUP=""
cleanup() {
  if [[ -n "$REAL_CLEANUP" ]]; then
    eval "$REAL_CLEANUP" || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== Paket derleniyor"
scripts/package.sh | tee "$WORK/build-a.txt"
OUT=$(tail -n 1 "$WORK/build-a.txt")
DEB_A=$(ls "$OUT"/vaultrix_*_amd64.deb)
cp "$DEB_A" "$WORK/"
DEB_A="$WORK/$(basename "$DEB_A")"
VERSION=$(dpkg-deb -f "$DEB_A" Version)
VAULTRIX_PACKAGE_VERSION="$VERSION+b2" scripts/package.sh | tee "$WORK/build-b.txt"
DEB_B=$(ls "$(tail -n 1 "$WORK/build-b.txt")"/vaultrix_*_amd64.deb)
cp "$DEB_B" "$WORK/"
DEB_B="$WORK/$(basename "$DEB_B")"
# The build folder is left at the programs' own version.
scripts/package.sh >/dev/null
check "surum sirasi" dpkg --compare-versions "$(dpkg-deb -f "$DEB_B" Version)" gt "$VERSION"
[[ "$(basename "$DEB_A")" == "vaultrix_${VERSION}_amd64.deb" ]] || fail "paket adi: $DEB_A"

echo "== Dosya listesi ve izinler"
dpkg-deb -c "$DEB_A" | tee "$WORK/list.txt" | awk '{print $1, $2, $6, $7, $8}'
for path in ./opt/Vaultrix/Vaultrix ./opt/Vaultrix/VaultrixRestore ./opt/Vaultrix/VaultrixService \
  ./opt/Vaultrix/vaultrixctl ./opt/Vaultrix/sql/BackupDatabase.py ./opt/Vaultrix/sql/BackupFirebird.py \
  ./opt/Vaultrix/sql/CopyLockedFile.py ./opt/Vaultrix/sql/ScriptCommon.py ./opt/Vaultrix/sql/SendBackupReport.py \
  ./usr/bin/vaultrixctl ./usr/share/applications/vaultrix.desktop ./usr/share/applications/vaultrix-restore.desktop \
  ./usr/share/icons/hicolor/scalable/apps/vaultrix.svg ./usr/share/doc/vaultrix/README.md \
  ./usr/share/doc/vaultrix/copyright ./usr/share/doc/vaultrix/changelog.gz; do
  awk -v p="$path" '$6 == p { found = 1 } END { exit !found }' "$WORK/list.txt" || fail "pakette yok: $path"
done
awk '$6 == "./usr/bin/vaultrixctl" && $7 == "->" && $8 == "/opt/Vaultrix/vaultrixctl" { ok = 1 } END { exit !ok }' \
  "$WORK/list.txt" || fail "/usr/bin/vaultrixctl /opt/Vaultrix/vaultrixctl'e baglanti degil"
# Nothing writable by others or by a group, nothing setuid, everything root's (links excepted).
awk '$1 !~ /^l/ && ($1 ~ /^.....w/ || $1 ~ /^........w/ || $1 ~ /[sS]/ || $2 != "root/root") { print; bad = 1 }
     END { exit bad }' "$WORK/list.txt" || fail "yazilabilir, setuid ya da root'a ait olmayan dosya"
awk '$6 ~ /^\.\/opt\/Vaultrix\/[^\/]+$/ && $1 !~ /^-rwxr-xr-x/ { print; bad = 1 } END { exit bad }' "$WORK/list.txt" ||
  fail "program 0755 degil"
dpkg-deb -f "$DEB_A" Depends Recommends Suggests | tee "$WORK/deps.txt"
for dep in python3 passwd libc6 libcurl4 libssl3 libqt6widgets6; do
  grep -q "^Depends:.*\b$dep\b" "$WORK/deps.txt" || fail "Depends icinde yok: $dep"
done
grep -q "^Recommends: firebird3.0-utils$" "$WORK/deps.txt" || fail "Recommends"
grep -q "^Suggests: rar$" "$WORK/deps.txt" || fail "Suggests"

echo "== lintian"
# As an unprivileged user, as lintian expects; errors fail the test, warnings are listed.
chmod 0755 "$WORK"
chmod 0644 "$DEB_A"
LINTIAN_USER=()
[[ $(id -u) -eq 0 ]] && LINTIAN_USER=(setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp)
"${LINTIAN_USER[@]}" lintian --display-level ">=pedantic" --show-overrides "$DEB_A" | tee "$WORK/lintian.txt" || true
if grep -q "^E:" "$WORK/lintian.txt"; then
  fail "lintian hata buldu"
fi
# The one overridden tag is the program folder in /opt that the service unit expects.
if grep "^O:" "$WORK/lintian.txt" | grep -v ": dir-or-file-in-opt \[opt/Vaultrix/"; then
  fail "lintian: beklenmeyen bastirma"
fi

echo "== Bakim betikleri, sahte kok dizinde"
SCR="$WORK/root"
CTRL="$WORK/control"
SD="$WORK/systemd"
mkdir -p "$SCR/etc/systemd/system" "$SD" "$WORK/bin"
dpkg-deb -x "$DEB_A" "$SCR"
dpkg-deb -e "$DEB_A" "$CTRL"
touch "$SCR/etc/group"
for script in postinst prerm postrm; do
  [[ $(stat -c %a "$CTRL/$script") == 755 ]] || fail "$script 0755 degil"
done
# systemd as it answers on a machine that runs it or not (state), with a stop that takes a while.
cat >"$WORK/bin/systemctl" <<EOF
#!/bin/sh
sd="$SD"
units="$SCR/etc/systemd/system"
echo "\$*" >>"\$sd/calls"
state=\$(cat "\$sd/state")
offline() {
  [ "\$state" = offline ] || return 1
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
}
case "\$1" in
  is-system-running) echo "\$state"; [ "\$state" = running ] ;;
  daemon-reload) offline || true ;;
  enable) mkdir -p "\$units/multi-user.target.wants"
          ln -sf "\$units/\$2.service" "\$units/multi-user.target.wants/\$2.service" ;;
  disable) rm -f "\$units/multi-user.target.wants/\$2.service" ;;
  start) offline || echo active >"\$sd/active" ;;
  stop) offline || echo 3 >"\$sd/stopping" ;;
  show) offline || true
        if [ ! -e "\$units/\$4.service" ]; then printf 'LoadState=not-found\nActiveState=inactive\n'; exit 0; fi
        left=\$(cat "\$sd/stopping" 2>/dev/null || echo 0)
        if [ "\$left" -gt 0 ]; then
          echo \$((left - 1)) >"\$sd/stopping"
          [ "\$left" -gt 1 ] && { printf 'LoadState=loaded\nActiveState=deactivating\n'; exit 0; }
          echo inactive >"\$sd/active"
        fi
        printf 'LoadState=loaded\nActiveState=%s\n' "\$(cat "\$sd/active")" ;;
  *) echo "unexpected: \$*" >&2; exit 1 ;;
esac
EOF
cat >"$WORK/bin/getent" <<EOF
#!/bin/sh
[ "\$1" = group ] && grep "^\$2:" "$SCR/etc/group"
EOF
cat >"$WORK/bin/groupadd" <<EOF
#!/bin/sh
[ "\$1" = --system ] && echo "\$2:x:4242:" >>"$SCR/etc/group"
EOF
chmod 0755 "$WORK/bin/"*
echo inactive >"$SD/active"

maint() { # maint SCRIPT ARGS...: the package's script, as dpkg would run it on the scratch root
  local script=$1
  shift
  env PATH="$WORK/bin:$PATH" DPKG_ROOT="$SCR" VAULTRIX_CONFIG_DIR=/nowhere VAULTRIX_SYSTEMCTL=/nowhere \
    "$CTRL/$script" "$@"
}
UNIT="$SCR/etc/systemd/system/VaultrixBackupService.service"
WANTS="$SCR/etc/systemd/system/multi-user.target.wants/VaultrixBackupService.service"
CONF="$SCR/var/lib/Vaultrix"

echo "-- kurulum, systemd calismiyor; iki kez"
echo offline >"$SD/state"
maint postinst configure
cp "$SD/calls" "$WORK/calls-first"
chmod 0777 "$CONF" # left open by someone: the next run closes it again
maint postinst configure
[[ $(grep -c "^vaultrix:" "$SCR/etc/group") == 1 ]] || fail "grup bir kez olusmali"
[[ $(stat -c '%a %U %g' "$CONF") == "2770 root 4242" ]] || fail "yapilandirma klasoru: $(stat -c '%a %U %g' "$CONF")"
check "birim dosyasi" grep -qx "ExecStart=\"$SCR/opt/Vaultrix/VaultrixService\"" "$UNIT"
check "birim etkin" test -L "$WANTS"
[[ "$(cat "$WORK/calls-first")" == $'daemon-reload\nis-system-running\nenable VaultrixBackupService' ]] ||
  fail "ilk kurulumun cagrilari: $(cat "$WORK/calls-first")"
cmp -s "$SD/calls" "$WORK/calls-first" || fail "ikinci kurulum servise dokunmamali: $(cat "$SD/calls")"

echo "-- systemd calisiyor: baslatma, yukseltme"
echo running >"$SD/state"
mkdir -p "$SCR/run/systemd/system"
: >"$SD/calls"
maint postinst configure
check "servis baslatilmali" grep -qx "start --no-block VaultrixBackupService" "$SD/calls"
# The files the service keeps, as an earlier version left them.
for f in config.ini backupplans.json planactivity.json syc.dat service_token.dat account.dat install_secret.dat; do
  head -c 700 /dev/urandom | base64 >"$CONF/$f"
  chmod 0660 "$CONF/$f"
done
chmod 0640 "$CONF/install_secret.dat"
mkdir -m 2770 "$CONF/restoremeta" && echo '{}' >"$CONF/restoremeta/Stok.restore.json"
# Every file and folder with its mode, owners and content; the log, which vaultrixctl writes to
# when it asks for the service's state, aside.
snapshot() {
  (cd "$1" && find . ! -name 'log*.txt' -printf '%p %m %U %G\n' | sort &&
    find . -type f ! -name 'log*.txt' -print0 | sort -z | xargs -0 sha256sum)
}
snapshot "$CONF" >"$WORK/conf-before"
cp "$UNIT" "$WORK/unit-before"
: >"$SD/calls"
maint prerm upgrade "$(dpkg-deb -f "$DEB_B" Version)"
check "yukseltmeden once durdurulmali" grep -qx "stop --no-block VaultrixBackupService" "$SD/calls"
[[ $(cat "$SD/active") == inactive ]] || fail "prerm servis durmadan bitti"
dpkg-deb -x "$DEB_B" "$SCR"
maint postinst configure "$VERSION"
check "yukseltmeden sonra baslatilmali" grep -qx "start --no-block VaultrixBackupService" "$SD/calls"
snapshot "$CONF" | diff "$WORK/conf-before" - || fail "yukseltme yapilandirmayi degistirdi"
cmp -s "$UNIT" "$WORK/unit-before" || fail "yukseltme birimi degistirdi"

echo "-- kaldirma ve tamamen kaldirma"
: >"$SD/calls"
maint prerm remove
check "kaldirmada durdurulmali" grep -qx "stop --no-block VaultrixBackupService" "$SD/calls"
check "kaydi silinmeli" grep -qx "disable VaultrixBackupService" "$SD/calls"
[[ ! -e "$UNIT" && ! -e "$WANTS" ]] || fail "birim kaldi"
maint postrm remove
snapshot "$CONF" | diff "$WORK/conf-before" - || fail "kaldirma yapilandirmayi degistirdi"
maint postrm purge
[[ ! -e "$CONF" ]] || fail "purge yapilandirmayi silmedi"
maint postrm purge

echo "-- yapilandirma klasorunun yerinde bir baglanti"
mkdir -m 0755 "$WORK/victim"
ln -s "$WORK/victim" "$CONF"
if maint postinst configure 2>"$WORK/link.err"; then
  fail "baglantiyla kurulum basarili sayildi"
fi
cat "$WORK/link.err"
[[ $(stat -c '%a %U %G' "$WORK/victim") == "755 root root" ]] || fail "baglantinin hedefi degisti"
maint postrm purge
[[ ! -e "$CONF" && -d "$WORK/victim" ]] || fail "purge baglantinin hedefine dokundu"

if [[ "${VAULTRIX_PACKAGE_TEST_REAL:-1}" == 0 || $(id -u) -ne 0 ]]; then
  echo "== Gercek kurulum atlandi (root degil ya da VAULTRIX_PACKAGE_TEST_REAL=0)"
  echo "TAMAM"
  exit 0
fi

echo "== Gercek kurulum: apt install, yukseltme, kaldirma, purge"
STATUS=$(dpkg-query -W -f='${db:Status-Abbrev}' vaultrix 2>/dev/null || true)
if [[ -n "$STATUS" && "$STATUS" != un* ]] || [[ -e /opt/Vaultrix || -e /var/lib/Vaultrix ]]; then
  fail "makinede zaten bir Vaultrix kurulumu var; bu test ona dokunmaz"
fi
GROUP_EXISTED=0
getent group vaultrix >/dev/null && GROUP_EXISTED=1
# shellcheck disable=SC2016 # expanded when the clean-up runs
REAL_CLEANUP='DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vaultrix >/dev/null 2>&1; [[ $GROUP_EXISTED == 1 ]] || groupdel vaultrix 2>/dev/null'
export DEBIAN_FRONTEND=noninteractive
apt_run() {
  apt-get -y "$@" >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fail "apt-get $*"; }
  grep -E "^(Setting up|Unpacking|Removing|Purging) vaultrix|vaultrix:" "$WORK/apt.log" || true
}
apt_run install "$DEB_A"
check "/usr/bin/vaultrixctl" /usr/bin/vaultrixctl --version
[[ $(stat -c '%a %U %G' /var/lib/Vaultrix) == "2770 root vaultrix" ]] || fail "/var/lib/Vaultrix: $(stat -c '%a %U %G' /var/lib/Vaultrix)"
check "birim yazilmali" grep -qx 'ExecStart="/opt/Vaultrix/VaultrixService"' /etc/systemd/system/VaultrixBackupService.service
check "birim etkin" test -L /etc/systemd/system/multi-user.target.wants/VaultrixBackupService.service
check "paket dosyalari degismemis" dpkg --verify vaultrix

# The programs find /var/lib/Vaultrix as installed, never a folder beside themselves.
cat >"$WORK/plans.json" <<'JSON'
[{"ID":"{6F1C2B9E-3D4A-4E5F-8A7B-9C0D1E2F3A4B}","Name":"Gece yedegi","BackupType":"firebird",
  "DatabaseName":"/srv/veri/STOK.FDB","Enabled":true,"ScheduleType":"daily","ScheduleTime":"02:00"}]
JSON
chmod 0644 "$WORK/plans.json"
vaultrixctl plans import "$WORK/plans.json"
vaultrixctl sqlserver set Server=db1 UserName=yedek >/dev/null
check "plan /var/lib/Vaultrix'te" test -s /var/lib/Vaultrix/backupplans.json
[[ ! -e /opt/Vaultrix/config ]] || fail "program klasorunde config olustu"
GID=$(getent group vaultrix | cut -d: -f3)
# A desktop user of the group sees the service's plans; a local user outside it sees nothing.
setpriv --reuid=65534 --regid=65534 --groups="$GID" env HOME=/nonexistent vaultrixctl plans list | tee "$WORK/member.txt"
check "grup uyesi plani gormeli" grep -q "Gece yedegi" "$WORK/member.txt"
if setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent vaultrixctl plans list 2>"$WORK/outsider.txt"; then
  fail "grup disindaki kullanici planlari okudu"
fi
cat "$WORK/outsider.txt"
check "grup disi icin yol gosterilmeli" grep -q "usermod -aG vaultrix" "$WORK/outsider.txt"
if setpriv --reuid=65534 --regid=65534 --clear-groups cat /var/lib/Vaultrix/config.ini >/dev/null 2>&1; then
  fail "grup disindaki kullanici config.ini'yi okudu"
fi
for f in planactivity.json syc.dat service_token.dat account.dat; do
  head -c 500 /dev/urandom | base64 >"/var/lib/Vaultrix/$f"
  chown root:vaultrix "/var/lib/Vaultrix/$f"
  chmod 0660 "/var/lib/Vaultrix/$f"
done
snapshot /var/lib/Vaultrix >"$WORK/real-before"
cp /etc/systemd/system/VaultrixBackupService.service "$WORK/real-unit"

apt_run install "$DEB_B"
[[ $(dpkg-query -W -f='${Version}' vaultrix) == "$VERSION+b2" ]] || fail "yukseltilmedi"
snapshot /var/lib/Vaultrix | diff "$WORK/real-before" - || fail "yukseltme yapilandirmayi degistirdi"
cmp -s /etc/systemd/system/VaultrixBackupService.service "$WORK/real-unit" || fail "yukseltme birimi degistirdi"
check "yukseltmeden sonra birim etkin" test -L /etc/systemd/system/multi-user.target.wants/VaultrixBackupService.service
check "yukseltilmis paket dosyalari" dpkg --verify vaultrix

apt_run remove vaultrix
[[ ! -e /opt/Vaultrix && ! -e /usr/bin/vaultrixctl ]] || fail "programlar kaldi"
[[ ! -e /etc/systemd/system/VaultrixBackupService.service && ! -e /etc/systemd/system/multi-user.target.wants/VaultrixBackupService.service ]] ||
  fail "birim kaldi"
snapshot /var/lib/Vaultrix | diff "$WORK/real-before" - || fail "kaldirma yapilandirmayi degistirdi"

apt_run purge vaultrix
[[ ! -e /var/lib/Vaultrix ]] || fail "purge /var/lib/Vaultrix'i silmedi"
STATUS=$(dpkg-query -W -f='${db:Status-Abbrev}' vaultrix 2>/dev/null || true)
[[ -z "$STATUS" || "$STATUS" == un* ]] || fail "paket kaydi kaldi: $STATUS"
[[ $GROUP_EXISTED == 1 ]] || groupdel vaultrix
REAL_CLEANUP=""
echo "TAMAM"
