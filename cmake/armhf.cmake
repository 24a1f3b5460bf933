# Cross build for armhf routers with Debian's arm-linux-gnueabihf compilers (crossbuild-essential-armhf):
#   cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Programs run under qemu-user; a dynamically linked one (the daemon) finds its loader and C library
# where Debian's multi-arch libc6:armhf puts them (qemu's -L with the cross compiler's copy would mix
# that loader with the multi-arch C library of another version).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# The notes on the argument passing changed in GCC 7.1 concern only objects built before it.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
# The libraries of the tests and the simulator come from Debian's multi-arch packages (libgtest-dev:armhf …).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
