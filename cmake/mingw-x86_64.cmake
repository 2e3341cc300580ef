# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64).
# The same sources as the 32-bit build; it exists so that the Windows code
# can run under wine64 on machines whose kernel runs no 32-bit code.
set(TAVRO_MINGW_TRIPLET x86_64-w64-mingw32)
set(TAVRO_DLLTOOL_MACHINE i386:x86-64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
