// Compiled only to make the precompiled headers that the tests share (tests/CMakeLists.txt).
