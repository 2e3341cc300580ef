# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
# The posix thread flavour is taken because the host side needs std::mutex;
# everything is linked statically, so no toolchain DLL is needed at run time.
set(TAVRO_MINGW_TRIPLET i686-w64-mingw32)
set(TAVRO_DLLTOOL_MACHINE i386)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
