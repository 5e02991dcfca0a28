# Cross build with Debian's cross compilers (g++-<triplet>), shared by the
# toolchain files beside it, which set VD_CROSS_TRIPLET, VD_CROSS_QEMU and
# CMAKE_SYSTEM_PROCESSOR first.
#
# Libraries for the target are searched in the cross compiler's own folder
# (/usr/<triplet>) and in VD_CROSS_SYSROOT, the root of the target's file
# system: a board's, or a folder holding the target's Debian packages
# unpacked (liblog, googletest) with its lib/ linked to /usr/<triplet>/lib.
# The tests run under qemu-user when it is installed (Debian:
# qemu-user-static), with VD_CROSS_SYSROOT as the target's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VD_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VD_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VD_CROSS_TRIPLET})

set(VD_CROSS_SYSROOT "" CACHE PATH "Unpacked target packages or a board's root file system")
set(CMAKE_FIND_ROOT_PATH /usr/${VD_CROSS_TRIPLET} ${VD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The linker looks for what a shared library needs (the store's zlib and
# liblog) in the target's root too; no binary records these folders.
if(VD_CROSS_SYSROOT)
  foreach(dir usr/lib/${VD_CROSS_TRIPLET} usr/lib/${VD_CROSS_TRIPLET}/android)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${VD_CROSS_SYSROOT}/${dir}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${VD_CROSS_SYSROOT}/${dir}")
  endforeach()
endif()

find_program(VD_CROSS_QEMU_PATH ${VD_CROSS_QEMU})
if(VD_CROSS_QEMU_PATH AND VD_CROSS_SYSROOT)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VD_CROSS_QEMU_PATH} -L ${VD_CROSS_SYSROOT})
elseif(VD_CROSS_QEMU_PATH)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VD_CROSS_QEMU_PATH} -L /usr/${VD_CROSS_TRIPLET})
endif()
