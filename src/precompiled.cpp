// Compiled only to make the precompiled headers that the layer libraries share (CMakeLists.txt).
