# The engine the client ships: Debian 13's restic package, fetched with this machine's own apt
# without adding anything to the system's sources. A private sources file (this machine's Debian
# mirror and keyring, with the suite trixie) and private lists and cache folders live in
# BUILD/engine/apt; apt checks the signature, dpkg-deb unpacks the package, and the program is kept
# as BUILD/engine/restic once it says it is the version below.
#   source scripts/lib/fetch-engine.sh; fetch_engine BUILD_DIR
ENGINE_VERSION=0.18.0
ENGINE_SUITE=trixie

# "URI KEYRING" of this machine's Debian entry (the archive itself, not its security updates), from the
# deb822 files or the one-line sources.list; nothing when there is none.
debian_entry() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk '
            function flush() {
                if (uri ~ /\/debian\/?$/ && types ~ /(^| )deb( |$)/ && components ~ /(^| )main( |$)/) {
                    print uri, (keyring == "" ? "/usr/share/keyrings/debian-archive-keyring.gpg" : keyring)
                    found = 1; exit
                }
                uri = ""; types = ""; components = ""; keyring = ""
            }
            /^[ \t]*#/ { next }
            /^[ \t]*$/ { flush(); next }
            tolower($1) == "uris:" { uri = $2 }
            tolower($1) == "types:" { $1 = ""; types = $0 }
            tolower($1) == "components:" { $1 = ""; components = $0 }
            tolower($1) == "signed-by:" { keyring = $2 }
            END { if (!found) flush() }
        ' "$file" | head -n 1
    done | head -n 1 | grep . && return 0
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        awk '
            $1 != "deb" { next }
            {
                keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"; i = 2
                if ($2 ~ /^\[/) {
                    for (; i <= NF; i++) {
                        if ($i ~ /signed-by=/) { keyring = $i; sub(/.*signed-by=/, "", keyring); sub(/\]$/, "", keyring) }
                        if ($i ~ /\]$/) { i++; break }
                    }
                }
                if ($i ~ /\/debian\/?$/) { print $i, keyring; exit }
            }
        ' "$file"
    done | head -n 1 | grep .
}

engine_is_ready() {
    [ -x "$1" ] && "$1" version 2>/dev/null | grep -q "^restic $ENGINE_VERSION "
}

fetch_engine() {
    mkdir -p "$1/engine"
    local dir
    dir="$(cd "$1/engine" && pwd)"
    engine_is_ready "$dir/restic" && return 0
    local entry uri keyring
    if ! entry="$(debian_entry)"; then
        echo "install-deps: restic $ENGINE_VERSION cannot be had: this machine's apt has no Debian entry to take it from" >&2
        return 1
    fi
    read -r uri keyring <<<"$entry"
    local apt="$dir/apt"
    rm -rf "$apt"
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: %s\n' \
        "$uri" "$ENGINE_SUITE" "$keyring" >"$apt/engine.sources"
    local options=(-o "Dir::Etc::SourceList=$apt/engine.sources" -o "Dir::Etc::SourceParts=$apt/parts"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Dir::State::status=/dev/null"
        -o "APT::Sandbox::User=root" -qq)
    if ! apt-get "${options[@]}" update >"$apt/update.log" 2>&1; then
        echo "install-deps: restic $ENGINE_VERSION cannot be had: the $ENGINE_SUITE package lists of $uri could not be read (see $apt/update.log)" >&2
        return 1
    fi
    local version
    version="$(apt-cache "${options[@]}" madison restic | awk -v want="$ENGINE_VERSION" '$3 ~ "^" want "-" { print $3; exit }')"
    if [ -z "$version" ]; then
        echo "install-deps: restic $ENGINE_VERSION cannot be had: $ENGINE_SUITE at $uri has no such package" >&2
        return 1
    fi
    if ! (cd "$apt" && apt-get "${options[@]}" download "restic=$version" >"$apt/download.log" 2>&1); then
        echo "install-deps: restic $ENGINE_VERSION cannot be had: the download of restic $version failed (see $apt/download.log)" >&2
        return 1
    fi
    rm -rf "$dir/unpacked"
    dpkg-deb -x "$apt"/restic_*.deb "$dir/unpacked"
    install -m 0755 "$dir/unpacked/usr/bin/restic" "$dir/restic.new"
    if ! engine_is_ready "$dir/restic.new"; then
        echo "install-deps: the restic of $ENGINE_SUITE does not say it is $ENGINE_VERSION: $("$dir/restic.new" version 2>&1 | head -n 1)" >&2
        return 1
    fi
    mv -f "$dir/restic.new" "$dir/restic"
    rm -rf "$dir/unpacked" "$apt/cache"
    echo "install-deps: restic $ENGINE_VERSION ($version from $ENGINE_SUITE) is in $dir/restic"
}
