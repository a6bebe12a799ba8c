# cmake --install: the launcher and tellur-publish in bin/, the nginx template (with the script
# that renders it, which finds the template beside itself) and the documentation in share/.
# CPack makes one .deb of the same for a build machine: cpack --config CPackConfig.cmake.
include(GNUInstallDirs)
install(TARGETS TellurServer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET tellur-publish)
    install(TARGETS tellur-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(PROGRAMS deploy/nginx/render.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/tellur-server/nginx)
install(FILES deploy/nginx/tellur-store.conf.in
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tellur-server/nginx)
install(FILES README.md ARCHITECTURE.md docs/messages.md docs/options.md docs/reliability.md
              docs/server-contract.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tellur-server)

set(CPACK_PACKAGE_NAME "tellur-server-launcher")
set(CPACK_PACKAGE_VENDOR "Tellur Server")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Tellur Server launcher and tellur-publish, the tool that signs and publishes its builds")
set(CPACK_PACKAGE_CONTACT "Tellur Server maintainers <maintainers@tellurserver.net>")
set(CPACK_GENERATOR "DEB")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
# The libraries the programs link come from what dpkg-shlibdeps finds in them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light")
include(CPack)
