# The release server a launcher asks when no --server is given, checked here by the rule the
# launcher applies to every download: HTTPS to any host, plain HTTP only to 127.0.0.1.
# Sets `out_variable` to the URL ending in '/', as the launcher makes every --server value.
function(tellur_check_release_server url out_variable)
    set(problem "")
    if(url MATCHES "[\"\\\\ \t\r\n]")
        set(problem "contains a quote, a backslash or white space")
    elseif(url MATCHES "^https://([^/?#]*)")
        set(authority "${CMAKE_MATCH_1}")
    elseif(url MATCHES "^http://(127\\.0\\.0\\.1(:[0-9]+)?)([/?#]|$)")
        set(authority "${CMAKE_MATCH_1}")
    else()
        set(problem "must be https://HOST/..., or http://127.0.0.1[:PORT]/... for a test on this machine")
    endif()
    if(NOT problem)
        if(authority STREQUAL "" OR authority MATCHES "^:")
            set(problem "has no host")
        elseif(authority MATCHES "@")
            # A built-in address is readable by anyone who has the program.
            set(problem "must not carry a user name or password")
        elseif(url MATCHES "[?#]")
            set(problem "must not carry a query or a fragment: documents are found below it")
        endif()
    endif()
    if(problem)
        message(FATAL_ERROR "TELLUR_RELEASE_SERVER '${url}' ${problem}")
    endif()
    if(NOT url MATCHES "/$")
        string(APPEND url "/")
    endif()
    set(${out_variable} "${url}" PARENT_SCOPE)
endfunction()

# `cmake -DURL=... -P cmake/release_server.cmake` checks one address and prints it as the
# launcher would use it.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    tellur_check_release_server("${URL}" checked)
    message("${checked}")
endif()
