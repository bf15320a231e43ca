# The Windows build of velkor (see cmake/mingw-w64-x86_64.cmake): the command line and the
# engine. The channels use the Win32 serial calls, Windows Sockets, SetupAPI and hid.dll, so
# neither hidapi nor libudev is needed; the window (Qt) and the simulator stay Linux's.
if(NOT CMAKE_CROSSCOMPILING OR NOT MINGW)
  message(FATAL_ERROR "The Windows build is cross-compiled with MinGW-w64: "
                      "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake")
endif()
enable_language(RC)
set(VELKOR_BUILD_GUI OFF CACHE BOOL "Build the Qt window" FORCE)

# Windows 7 and later; windows.h without its rarely used parts and without min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)

# CLI11 and nlohmann-json are header-only Debian packages installed for the build machine. Only
# their own folders are made visible to the cross compiler: /usr/include as a whole would put
# glibc's headers before MinGW's.
set(VELKOR_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VELKOR_HOST_HEADERS})
foreach(folder IN ITEMS CLI nlohmann)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: "
                        "apt-get install libcli11-dev nlohmann-json3-dev")
  endif()
  file(CREATE_LINK /usr/include/${folder} ${VELKOR_HOST_HEADERS}/${folder} SYMBOLIC)
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${VELKOR_HOST_HEADERS})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${VELKOR_HOST_HEADERS})
