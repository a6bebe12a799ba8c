# tellur_legacy_launcher(<target> <commit> <public key> <result variable>): a target that
# builds the launcher of an earlier commit of this repository (tests/support/
# build-legacy-launcher.sh), trusting <public key>. Sets <result variable> to the folder that
# then holds TellurServer.exe, or a file "unavailable" saying why there is none.
# Such a launcher is the same in every configuration (it is built without this build's
# sanitizers), so builds that name one TELLUR_LEGACY_LAUNCHERS folder build it once.
set(TELLUR_LEGACY_LAUNCHERS ${CMAKE_BINARY_DIR}/legacy-launcher CACHE PATH
    "Folder for the launchers of earlier commits, shareable between build folders")
function(tellur_legacy_launcher target commit public_key result)
    set(out ${TELLUR_LEGACY_LAUNCHERS}/${commit})
    set(script ${CMAKE_SOURCE_DIR}/tests/support/build-legacy-launcher.sh)
    add_custom_command(
        OUTPUT ${out}/stamp
        COMMAND bash ${script} ${CMAKE_SOURCE_DIR} ${commit} ${public_key} ${out}
        COMMAND ${CMAKE_COMMAND} -E touch ${out}/stamp
        DEPENDS ${script}
        COMMENT "Building the launcher of commit ${commit}"
        VERBATIM)
    add_custom_target(${target} DEPENDS ${out}/stamp)
    set(${result} ${out} PARENT_SCOPE)
endfunction()
