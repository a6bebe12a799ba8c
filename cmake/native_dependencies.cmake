# What the native build links. By default Debian's shared libraries. With TELLUR_STATIC_DEPS,
# the folder scripts/launcher-deps.sh fills, it links that folder's static libcurl, trimmed to
# what the launcher speaks, and libzstd, and OpenSSL and nghttp2 statically as well; the launchers then
# also take libstdc++ and libgcc statically and map little besides libc, which keeps their
# resident memory low.
set(TELLUR_STATIC_DEPS "" CACHE PATH
    "Prefix made by scripts/launcher-deps.sh: static libcurl and libzstd (empty: Debian's shared libraries)")
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)
if(TELLUR_STATIC_DEPS)
    if(NOT EXISTS "${TELLUR_STATIC_DEPS}/lib/libcurl.a")
        message(FATAL_ERROR "TELLUR_STATIC_DEPS (${TELLUR_STATIC_DEPS}) has no lib/libcurl.a; "
                            "run scripts/launcher-deps.sh first")
    endif()
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    find_package(OpenSSL 3 REQUIRED)
    find_library(TELLUR_NGHTTP2_STATIC NAMES libnghttp2.a REQUIRED)
    add_library(tellur_curl STATIC IMPORTED)
    set_target_properties(tellur_curl PROPERTIES
        IMPORTED_LOCATION "${TELLUR_STATIC_DEPS}/lib/libcurl.a"
        INTERFACE_INCLUDE_DIRECTORIES "${TELLUR_STATIC_DEPS}/include"
        INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
        INTERFACE_LINK_LIBRARIES "${TELLUR_NGHTTP2_STATIC};OpenSSL::SSL;OpenSSL::Crypto")
    add_library(tellur_zstd STATIC IMPORTED)
    set_target_properties(tellur_zstd PROPERTIES IMPORTED_LOCATION "${TELLUR_STATIC_DEPS}/lib/libzstd.a"
        INTERFACE_INCLUDE_DIRECTORIES "${TELLUR_STATIC_DEPS}/include")
    set(platform_libraries tellur_curl OpenSSL::Crypto)
    set(zstd_library tellur_zstd)
    # The sanitizers bring their own runtime and want the shared C++ one.
    if(NOT TELLUR_SANITIZE AND NOT TELLUR_TSAN)
        set(TELLUR_STATIC_RUNTIME ON)
    endif()
else()
    find_package(CURL REQUIRED)
    find_package(OpenSSL 3 REQUIRED)
    pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
    set(platform_libraries CURL::libcurl OpenSSL::Crypto)
    set(zstd_library PkgConfig::ZSTD)
endif()
