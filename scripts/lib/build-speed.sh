# Sourced by the build scripts (scripts/test, scripts/fuzz, scripts/build-windows) with ROOT set.
# Fills BUILD_SPEED_ARGS with the CMake arguments that make a build cheaper on this machine:
# - ccache, when installed, for every compiler. Its cache is in the user's cache folder, and paths
#   under the source root are hashed relative to it, so a fresh clone in another folder of the same
#   machine finds the objects that an earlier build made.
# - mold, when installed, as the linker of the Linux trees (BUILD_SPEED_LINKER_FLAGS, for the trees
#   that set their own linker flags): it links the dozens of test programs several times faster
#   than the default linker.
# CCACHE_DISABLE=1 compiles without the cache (to measure a build from scratch).
BUILD_SPEED_ARGS=()
BUILD_SPEED_LINKER_FLAGS=""
if command -v ccache >/dev/null; then
    # Decided once, before a script moves HOME into a sandbox.
    export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
    export CCACHE_BASEDIR="$ROOT"
    export CCACHE_NOHASHDIR=1
    # What the tests' precompiled headers need of it.
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    # A precompiled header is hashed through the checksum beside it (scripts/lib/pch-launcher).
    export CCACHE_PCH_EXTSUM=1
    # Four trees (main, sanitizer, fuzz, Windows) of a few hundred objects each, compressed.
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-6G}"
    BUILD_SPEED_ARGS+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if command -v ld.mold >/dev/null; then
    BUILD_SPEED_LINKER_FLAGS="-fuse-ld=mold"
fi
