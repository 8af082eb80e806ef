#!/usr/bin/env bash
# Builds the host for 64-bit Windows on a Debian machine, packages it as a zip and as an installer,
# and smoke-tests both under Wine.
#
#   scripts/windows.sh            (as root: installs the cross compilers, Wine, NSIS and the tools it needs)
#
# 1. Cross-builds Qt (Core, Gui, Widgets, Network, the Windows platform and style plugins) with
#    mingw-w64 from Debian's qt6-base source of the same version as the installed Qt, into a cache
#    folder outside the repository (KESTRAVA_WINDOWS_CACHE, default /var/cache/kestrava-windows).
#    Built once, reused while the Qt version and the build options stay the same.
# 2. Cross-builds kestrava-host.exe and lays out the package: the executable, the Qt DLLs and
#    plugins it loads, the mingw runtime DLLs, the server folder, and the licences of all of them
#    (LICENSE, THIRD-PARTY-NOTICES, licenses/); zipped into dist/.
# 3. Builds the per-user installer from the same folder with NSIS
#    (packaging/windows/kestrava-host.nsi) into dist/.
# 4. Runs the packaged program under Wine in a virtual X server with a stand-in interpreter (a small
#    Windows console program named python.exe) and checks the window, Start, Stop and the end of
#    the host with a server still running: once unpacked from the zip, once installed by the
#    installer. Around that it checks the installer: a clean install and uninstall, an upgrade
#    from an earlier version (built here with one file more) into a folder with non-ASCII
#    characters, uninstalling and upgrading refused while the host runs, and uninstalling once it
#    is closed. Screenshots land in build-windows/smoke/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
use_python_support

cache_root="${KESTRAVA_WINDOWS_CACHE:-/var/cache/kestrava-windows}"
build_dir="$repo_root/build-windows"
smoke_dir="$build_dir/smoke"
triple=x86_64-w64-mingw32
# The posix thread model: Qt's threading needs std::mutex and friends, which the win32 model lacks.
cross_cc="$triple-gcc-posix"
cross_cxx="$triple-g++-posix"
parallel=4

windows_packages=(cmake ninja-build g++-mingw-w64-x86-64-posix dpkg-dev qt6-base-dev
    qt6-base-dev-tools nsis wine wine64 xvfb xdotool xclip x11-apps zip unzip python3)

# Progress goes to standard error: standard output carries what a function makes.
log() {
    printf '== %s\n' "$*" >&2
}

die() {
    printf 'windows.sh: %s\n' "$*" >&2
    exit 1
}

host_qt_version() {
    dpkg-query -W -f='${Version}' qt6-base-dev | sed 's/[+~-].*//'
}

host_qt_source_version() {
    dpkg-query -W -f='${source:Version}' qt6-base-dev
}

# --- Qt for Windows ----------------------------------------------------------------------------

# Features the host does not use are switched off; third-party libraries come from Qt's own copies.
# - Tablet input is off because Debian's source leaves out Wacom's non-free wintab header, which the
#   Windows platform plugin needs for it.
# - No TLS: "ssl" alone would leave the Schannel backend on, which then fails to compile.
# - No OpenGL, said the way configure's -no-opengl says it: switching off "opengl" alone leaves
#   dynamic OpenGL on, and the platform plugin then fails to compile.
# - Direct2D stays on: the DirectWrite font database, which the platform plugin links, is built
#   only with it.
qt_feature_options=(
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DBUILD_SHARED_LIBS=ON
    -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_icu=OFF -DFEATURE_openssl=OFF
    -DFEATURE_ssl=OFF -DFEATURE_schannel=OFF
    -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF
    -DINPUT_opengl=no -DFEATURE_vulkan=OFF -DFEATURE_zstd=OFF
    -DFEATURE_tabletevent=OFF -DFEATURE_androiddeployqt=OFF -DFEATURE_jpeg=OFF -DFEATURE_gif=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_pcre2=OFF
    -DFEATURE_system_doubleconversion=OFF
)

write_toolchain() {
    cat >"$1" <<EOF
# mingw-w64 cross compilers from Debian (written by scripts/windows.sh)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cross_cc)
set(CMAKE_CXX_COMPILER $cross_cxx)
set(CMAKE_RC_COMPILER $triple-windres)
set(CMAKE_FIND_ROOT_PATH /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF
}

ensure_deb_src() {
    if apt-get source --print-uris -qq "qt6-base=$(host_qt_source_version)" >/dev/null 2>&1; then
        return 0
    fi
    log "Adding Debian's source archive to apt (/etc/apt/sources.list.d/kestrava-deb-src.sources)"
    . /etc/os-release
    cat >/etc/apt/sources.list.d/kestrava-deb-src.sources <<EOF
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    apt_retry apt-get update -qq >&2
}

fetch_qt_source() {
    local src_parent="$1"
    if [ -d "$src_parent/qtbase" ]; then
        return 0
    fi
    ensure_deb_src
    log "Fetching Debian's qt6-base $(host_qt_source_version) source"
    rm -rf "$src_parent" && mkdir -p "$src_parent"
    (cd "$src_parent" && apt_retry apt-get source -qq "qt6-base=$(host_qt_source_version)")
    mv "$src_parent"/qt6-base-*/ "$src_parent/qtbase"
}

# qt_for_windows: builds Qt for Windows unless the cache holds it already, and prints its prefix.
qt_for_windows() {
    local version qt_dir qt_prefix stamp
    version="$(host_qt_version)"
    qt_dir="$cache_root/qt-$version"
    qt_prefix="$qt_dir/mingw64"
    stamp="$qt_dir/options"
    local options="$cross_cxx ${qt_feature_options[*]}"
    if [ -f "$qt_prefix/lib/cmake/Qt6/qt.toolchain.cmake" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$options" ]; then
        log "Reusing Qt $version for Windows in $qt_prefix"
        echo "$qt_prefix"
        return 0
    fi
    mkdir -p "$qt_dir"
    fetch_qt_source "$qt_dir/src" >&2
    write_toolchain "$qt_dir/toolchain-mingw64.cmake"
    rm -rf "$qt_dir/build" "$qt_prefix" "$stamp"
    log "Building Qt $version for Windows (log: $qt_dir/build.log); this takes a while"
    local start=$SECONDS
    {
        cmake -S "$qt_dir/src/qtbase" -B "$qt_dir/build" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$qt_dir/toolchain-mingw64.cmake" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
            -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
            -DQT_QMAKE_TARGET_MKSPEC=win32-g++ "${qt_feature_options[@]}" &&
            nice -n 10 cmake --build "$qt_dir/build" -j "$parallel" &&
            cmake --install "$qt_dir/build"
    } >"$qt_dir/build.log" 2>&1 || {
        tail -n 40 "$qt_dir/build.log" >&2
        die "the Qt build failed; the whole log is $qt_dir/build.log"
    }
    echo "$options" >"$stamp"
    rm -rf "$qt_dir/build"
    log "Qt $version for Windows built in $((SECONDS - start)) s"
    echo "$qt_prefix"
}

# --- The host and its package ------------------------------------------------------------------

# build_host QT_PREFIX: cross-builds the host against that Qt and prints its build folder.
build_host() {
    local qt_prefix="$1" host_dir="$build_dir/host"
    mkdir -p "$build_dir"
    log "Building kestrava-host.exe"
    cmake -S "$repo_root" -B "$host_dir" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$qt_prefix/lib/cmake/Qt6/qt.toolchain.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DKESTRAVA_WERROR=ON \
        -DKESTRAVA_BUILD_TESTS=OFF -DKESTRAVA_BUILD_BENCH=OFF >"$build_dir/host-configure.log" 2>&1 || {
        cat "$build_dir/host-configure.log" >&2
        die "configuring the host for Windows failed"
    }
    nice -n 10 cmake --build "$host_dir" -j "$parallel" >&2
    echo "$host_dir"
}

runtime_dll() {
    local found
    found="$("$cross_cc" -print-file-name="$1")"
    [ -f "$found" ] || found="/usr/$triple/lib/$1"
    [ -f "$found" ] || die "mingw runtime library $1 not found"
    echo "$found"
}

# The DLLs a Windows program or library imports, lower-cased.
imported_dlls() {
    "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z'
}

# DLLs that come with Windows 10 and later.
windows_dlls=(advapi32.dll authz.dll bcrypt.dll comctl32.dll comdlg32.dll crypt32.dll d2d1.dll d3d11.dll
    d3d9.dll dnsapi.dll dwmapi.dll dwrite.dll dxgi.dll gdi32.dll imm32.dll iphlpapi.dll kernel32.dll
    mpr.dll msvcrt.dll mswsock.dll ncrypt.dll netapi32.dll ole32.dll oleaut32.dll opengl32.dll
    secur32.dll setupapi.dll shcore.dll shell32.dll shlwapi.dll user32.dll userenv.dll uxtheme.dll
    version.dll winhttp.dll winmm.dll winspool.drv ws2_32.dll wtsapi32.dll
    api-ms-win-core-synch-l1-2-0.dll api-ms-win-core-winrt-l1-1-0.dll
    api-ms-win-core-winrt-string-l1-1-0.dll)

# Every DLL that the executable and its plugins import is either in the package or part of
# Windows itself: a missing one would only show as a failed start on the operator's desktop.
check_dependencies() {
    local package="$1" file dll missing=0 packaged
    packaged=" $(find "$package" -maxdepth 1 -name '*.dll' -printf '%f ' | tr 'A-Z' 'a-z') "
    local known=" ${windows_dlls[*]} "
    while IFS= read -r file; do
        while IFS= read -r dll; do
            case "$packaged$known" in *" $dll "*) continue ;; esac
            echo "  ${file#"$package"/} imports $dll, which is neither packaged nor part of Windows" >&2
            missing=1
        done < <(imported_dlls "$file")
    done < <(find "$package" -name '*.exe' -o -name '*.dll')
    [ "$missing" -eq 0 ] || die "the package misses DLLs"
}

# lay_out_package QT_PREFIX HOST_DIR: the layout of Qt's deploy tool: Qt and runtime DLLs beside
# the executable, plugins in folders named after their kind, and the server folder beside them,
# where the host's search finds it. Prints the package folder.
lay_out_package() {
    local qt_prefix="$1" host_dir="$2"
    local package_dir="$build_dir/package/$(package_name)"
    log "Laying out $(package_name)"
    rm -rf "$build_dir/package" "$build_dir/stage"
    cmake --install "$host_dir" --prefix "$build_dir/stage" >/dev/null
    mkdir -p "$package_dir"
    cp "$build_dir/stage/bin/kestrava-host.exe" "$package_dir/"
    cp -r "$build_dir/stage/server" "$package_dir/server"
    local module dll kind
    for module in Core Gui Widgets Network; do
        cp "$qt_prefix/bin/Qt6$module.dll" "$package_dir/"
    done
    for dll in libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll; do
        cp "$(runtime_dll "$dll")" "$package_dir/"
    done
    mkdir -p "$package_dir/platforms"
    cp "$qt_prefix/plugins/platforms/qwindows.dll" "$package_dir/platforms/"
    # No TLS plugins: Qt is built without TLS, and the host speaks to its server in plain TCP on
    # 127.0.0.1. A folder is made only for plugins that are there.
    local plugin
    for kind in styles imageformats networkinformation; do
        for plugin in "$qt_prefix/plugins/$kind"/*.dll; do
            [ -f "$plugin" ] || continue
            mkdir -p "$package_dir/$kind"
            cp "$plugin" "$package_dir/$kind/"
        done
    done
    copy_licences "$package_dir"
    [ -f "$package_dir/styles/qwindowsvistastyle.dll" ] || die "the Windows style plugin was not built"
    [ -z "$(find "$package_dir" -type d -empty)" ] || die "the package has empty folders"
    [ ! -e "$package_dir/server/tests" ] || die "the server tests must not be packaged"
    # The relay reads it at start: without it the server cannot run.
    [ -f "$package_dir/server/contract.json" ] || die "the relay's contract.json is not packaged"
    # The operator's own files: a package that held them would overwrite them at an update.
    local settings_file bans_file
    settings_file=$(contract_file_name settings)
    bans_file=$(contract_file_name bans)
    [ ! -e "$package_dir/server/$settings_file" ] || die "a settings file must not be packaged"
    [ ! -e "$package_dir/server/$bans_file" ] || die "a ban list must not be packaged"
    # A console-subsystem program would open a console window beside the host's own.
    local headers
    headers="$("$triple-objdump" -p "$package_dir/kestrava-host.exe")"
    grep -q '^Subsystem.*(Windows GUI)' <<<"$headers" || die "kestrava-host.exe is not a GUI-subsystem program"
    "$triple-strip" --strip-unneeded "$package_dir"/*.exe "$package_dir"/*.dll "$package_dir"/*/*.dll
    check_dependencies "$package_dir"
    echo "$package_dir"
}

# The licences of what the package ships must name the sources it was built from.
check_notices() {
    local notices="$repo_root/THIRD-PARTY-NOTICES" package version
    for package in qt6-base-dev gcc-mingw-w64-base mingw-w64-x86-64-dev; do
        version="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$package")"
        grep -qF "${version% *} source package, version ${version#* }" "$notices" ||
            die "THIRD-PARTY-NOTICES does not name the source this package is built from: $version"
    done
}

# copy_licences PACKAGE_DIR: the host's licence and those of what the package carries, named .txt
# so that a double click opens them.
copy_licences() {
    local package_dir="$1" licence
    check_notices
    cp "$repo_root/LICENSE" "$package_dir/LICENSE.txt"
    cp "$repo_root/THIRD-PARTY-NOTICES" "$package_dir/THIRD-PARTY-NOTICES.txt"
    mkdir -p "$package_dir/licenses"
    for licence in "$repo_root"/licenses/*.txt; do
        cp "$licence" "$package_dir/licenses/"
    done
}

# zip_package PACKAGE_DIR: zips the folder into dist/ and prints the zip's path.
zip_package() {
    local package_dir="$1"
    local zip_path="$repo_root/dist/$(basename "$package_dir").zip"
    mkdir -p "$repo_root/dist"
    rm -f "$zip_path"
    (cd "$(dirname "$package_dir")" && zip -q -r -9 "$zip_path" "$(basename "$package_dir")")
    log "Package: $zip_path ($(du -h "$zip_path" | cut -f1))"
    echo "$zip_path"
}

# nsis_file_lists PACKAGE_DIR OUT_DIR: writes what the installer script includes: the File commands
# for every file of the package, and the Delete and RMDir commands that remove exactly those again,
# folders deepest first, so that files the program or the operator added are left alone.
nsis_file_lists() {
    local package_dir="$1" out_dir="$2" folder file relative
    local install="$out_dir/install-files.nsh" remove="$out_dir/uninstall-files.nsh"
    local folders="$out_dir/uninstall-folders.nsh"
    mkdir -p "$out_dir"
    : >"$install" && : >"$remove" && : >"$folders"
    while IFS= read -r folder; do
        relative="${folder#"$package_dir"}"
        relative="${relative//\//\\}"
        printf 'SetOutPath "$INSTDIR%s"\n' "$relative" >>"$install"
        printf 'RMDir "$INSTDIR%s"\n' "$relative" >>"$folders.unsorted"
        while IFS= read -r file; do
            case "$file" in *'$'* | *'"'* | *'`'*) die "a file name NSIS would misread: $folder/$file" ;; esac
            printf 'File "%s/%s"\n' "$folder" "$file" >>"$install"
            printf 'Delete "$INSTDIR%s\\%s"\n' "$relative" "$file" >>"$remove"
        done < <(find "$folder" -mindepth 1 -maxdepth 1 -type f -printf '%f\n' | LC_ALL=C sort)
    done < <(find "$package_dir" -type d | LC_ALL=C sort)
    # Reverse order puts every folder after the folders inside it.
    LC_ALL=C sort -r "$folders.unsorted" >"$folders"
    rm -f "$folders.unsorted"
}

# build_installer PACKAGE_DIR VERSION INSTALLER LISTS_DIR: the installer of that folder, with its
# file lists in LISTS_DIR.
build_installer() {
    local package_dir="$1" version="$2" installer="$3" lists="$4" settings_file bans_file
    settings_file=$(contract_file_name settings)
    bans_file=$(contract_file_name bans)
    rm -rf "$lists"
    nsis_file_lists "$package_dir" "$lists"
    rm -f "$installer"
    makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DFILE_LISTS="$lists" \
        -DICON="$repo_root/src/resources/icons/app.ico" -DOUTPUT="$installer" \
        -DSETTINGS_FILE="$settings_file" -DBANS_FILE="$bans_file" \
        "$repo_root/packaging/windows/kestrava-host.nsi" >&2
    [ -f "$installer" ] || die "makensis made no installer"
}

# make_installer PACKAGE_DIR: builds the per-user installer into dist/ and prints its path.
make_installer() {
    local package_dir="$1"
    local installer="$repo_root/dist/kestrava-host-$(project_version)-windows-x64-setup.exe"
    log "Building the installer"
    build_installer "$package_dir" "$(project_version)" "$installer" "$build_dir/installer"
    log "Installer: $installer ($(du -h "$installer" | cut -f1))"
    echo "$installer"
}

# contract_file_name settings|bans: the operator's file of that kind, as server/contract.json names
# it (the relay and the host's build read the same file).
contract_file_name() {
    local name
    name=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["files"][sys.argv[2]])' \
        "$repo_root/server/contract.json" "$1") || die "No $1 file name found in server/contract.json"
    [ -n "$name" ] || die "No $1 file name found in server/contract.json"
    echo "$name"
}

package_name() {
    echo "kestrava-host-$(project_version)-windows-x64"
}

# The version's one home, which the build and the relay read too.
project_version() {
    local version
    version=$(sed -n 's/^VERSION = "\([0-9.]*\)"$/\1/p' "$repo_root/server/kestrava_relay/version.py")
    [ -n "$version" ] || die "No version found in server/kestrava_relay/version.py"
    echo "$version"
}

# --- Smoke test under Wine -----------------------------------------------------------------------

# build_standin: builds the stand-in interpreter and prints the folder that holds it as python.exe.
build_standin() {
    local folder="$smoke_dir/bin"
    mkdir -p "$folder"
    "$cross_cc" -O2 -Wall -Wextra -Wpedantic -Werror -municode -static \
        -o "$folder/python.exe" "$repo_root/tests/windows/standin.c" -lws2_32
    echo "$folder"
}

# Where the smoke test's earlier version keeps a file that this version no longer ships.
retired_file="server/retired_module.py"

# earlier_installer PACKAGE_DIR: the installer of an earlier version for the smoke test's upgrade,
# the same package with one file more, and prints its path.
earlier_installer() {
    local package_dir="$1" earlier="$smoke_dir/earlier" installer="$smoke_dir/earlier-setup.exe"
    log "Building an earlier version's installer for the upgrade"
    rm -rf "$earlier" && mkdir -p "$earlier"
    cp -r "$package_dir" "$earlier/package"
    echo "# shipped by an earlier version only" >"$earlier/package/$retired_file"
    build_installer "$earlier/package" 0.9.0 "$installer" "$earlier/lists"
    echo "$installer"
}

# smoke_test PACKAGE_DIR ZIP INSTALLER: the package from the zip, then from the installer, under Wine.
smoke_test() {
    local package_dir="$1" zip_path="$2" installer="$3" earlier standin wine_prefix
    log "Smoke test under Wine and Xvfb"
    standin="$(build_standin)"
    earlier="$(earlier_installer "$package_dir")"
    wine_prefix="$cache_root/wine-$(dpkg-query -W -f='${Version}' wine64 | sed 's/[~+-].*//')"
    /usr/bin/python3 "$repo_root/tests/windows/smoke_wine.py" --zip "$zip_path" --installer "$installer" \
        --earlier-installer "$earlier" --retired-file "$retired_file" --version "$(project_version)" \
        --standin "$standin" --wine-prefix "$wine_prefix" --work "$smoke_dir"
}

main() {
    local start=$SECONDS qt_prefix host_dir package_dir zip_path installer
    [ "$(id -u)" -eq 0 ] || die "run as root: it installs Debian packages and builds into $cache_root"
    ensure_packages --no-install-recommends "${windows_packages[@]}"
    qt_prefix="$(qt_for_windows)"
    host_dir="$(build_host "$qt_prefix")"
    package_dir="$(lay_out_package "$qt_prefix" "$host_dir")"
    zip_path="$(zip_package "$package_dir")"
    installer="$(make_installer "$package_dir")"
    smoke_test "$package_dir" "$zip_path" "$installer"
    log "Done in $((SECONDS - start)) s: $zip_path, $installer"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    main "$@"
fi
