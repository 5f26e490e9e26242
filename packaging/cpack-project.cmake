# Loaded by cpack before it installs into its staging folder: the package links the engine to the
# system's restic (a dependency of the package) instead of shipping a copy.
set(ENV{STOWVANE_ENGINE_LINK} /usr/bin/restic)
