# Cross build for arm64 routers with Debian's aarch64-linux-gnu compilers (crossbuild-essential-arm64):
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
# Programs run under qemu-user; a dynamically linked one (the daemon) finds its loader and C library
# where Debian's multi-arch libc6:arm64 puts them (qemu's -L with the cross compiler's copy would mix
# that loader with the multi-arch C library of another version).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# The libraries of the tests and the simulator come from Debian's multi-arch packages (libgtest-dev:arm64 …).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
