# The Windows build's libraries, as scripts/windows-deps builds them into KASTREL_WINDOWS_DEPS.
# The imported targets carry the names the Linux build's package look-ups give, so that each
# folder's CMakeLists.txt reads the same on both systems.
if(NOT KASTREL_WINDOWS_DEPS OR NOT EXISTS ${KASTREL_WINDOWS_DEPS}/VERSIONS)
    message(FATAL_ERROR "KASTREL_WINDOWS_DEPS (${KASTREL_WINDOWS_DEPS}) holds no libraries of scripts/windows-deps")
endif()
set(_deps ${KASTREL_WINDOWS_DEPS})

find_package(Threads REQUIRED)
find_package(pugixml REQUIRED CONFIG)
find_package(GTest REQUIRED CONFIG)

# kastrel_windows_lib(target [LIBS ...] [DEFINES ...]): an imported static library (or a
# header-only one) from the dependency folder.
function(kastrel_windows_lib name)
    cmake_parse_arguments(ARG "" "" "LIBS;DEFINES" ${ARGN})
    add_library(${name} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
                          INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}" INTERFACE_LINK_LIBRARIES "${ARG_LIBS}")
endfunction()

kastrel_windows_lib(PkgConfig::CURL DEFINES CURL_STATICLIB
    LIBS ${_deps}/lib/libcurl.a z ws2_32 crypt32 bcrypt secur32 wldap32 iphlpapi normaliz advapi32)
kastrel_windows_lib(PkgConfig::MHD LIBS ${_deps}/lib/libmicrohttpd.a ws2_32)
kastrel_windows_lib(SQLite::SQLite3 LIBS ${_deps}/lib/libsqlite3.a)
kastrel_windows_lib(PkgConfig::XXHASH DEFINES XXH_INLINE_ALL)
# Debian builds the template bodies into a library of its own; here they are compiled in.
kastrel_windows_lib(PkgConfig::SIMPLEINI DEFINES SI_IMPLEMENTATION)
# Code pages come from the Windows API.
kastrel_windows_lib(PkgConfig::ICU)
