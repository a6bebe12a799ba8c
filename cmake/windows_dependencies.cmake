# What the Windows build links: libzstd and libsodium from scripts/windows-deps.sh, the
# nlohmann/json headers of Debian's package, and libraries of Windows itself.
if(NOT TELLUR_WINDOWS_DEPS OR NOT EXISTS "${TELLUR_WINDOWS_DEPS}/lib/libzstd.a")
    message(FATAL_ERROR "TELLUR_WINDOWS_DEPS must name the prefix made by scripts/windows-deps.sh "
                        "(got '${TELLUR_WINDOWS_DEPS}')")
endif()

add_library(tellur_windows_zstd STATIC IMPORTED)
set_target_properties(tellur_windows_zstd PROPERTIES
    IMPORTED_LOCATION "${TELLUR_WINDOWS_DEPS}/lib/libzstd.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TELLUR_WINDOWS_DEPS}/include")
add_library(tellur_windows_sodium STATIC IMPORTED)
set_target_properties(tellur_windows_sodium PROPERTIES
    IMPORTED_LOCATION "${TELLUR_WINDOWS_DEPS}/lib/libsodium.a"
    INTERFACE_INCLUDE_DIRECTORIES "${TELLUR_WINDOWS_DEPS}/include"
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

# Only the json headers of the build machine, never its /usr/include as a whole.
set(json_include "${CMAKE_BINARY_DIR}/json-include")
if(NOT EXISTS "${json_include}/nlohmann/json.hpp")
    if(NOT EXISTS /usr/include/nlohmann/json.hpp)
        message(FATAL_ERROR "nlohmann/json is missing: install nlohmann-json3-dev")
    endif()
    file(MAKE_DIRECTORY "${json_include}")
    file(CREATE_LINK /usr/include/nlohmann "${json_include}/nlohmann" SYMBOLIC)
endif()
add_library(tellur_windows_json INTERFACE)
target_include_directories(tellur_windows_json SYSTEM INTERFACE "${json_include}")
add_library(nlohmann_json::nlohmann_json ALIAS tellur_windows_json)

set(platform_libraries tellur_windows_sodium bcrypt shell32 ole32 uuid winhttp)
set(zstd_library tellur_windows_zstd)
# Windows headers: the Unicode forms of every call, nothing older than Windows 10.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

# A console program with the application manifest compiled in; the launcher is entered
# through wmain (ENTRY wmain), the test programs through GoogleTest's main.
function(tellur_windows_program target)
    cmake_parse_arguments(PARSE_ARGV 1 program "" "ENTRY" "")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src/launcher/windows_manifest.rc)
    target_link_options(${target} PRIVATE -static)
    if(program_ENTRY STREQUAL "wmain")
        target_link_options(${target} PRIVATE -municode)
    endif()
endfunction()
