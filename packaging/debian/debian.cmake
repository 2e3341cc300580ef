# Debian packages of the install rules' components, made by CPack's DEB
# generator from this build tree (make package): the rules that install the
# tree under any prefix are the ones that fill the packages, so the two cannot
# differ. The components and their packages:
#   tools    tavro            the module, tavro, tavro-sim, the dissector
#   gateway  tavro-gateway    the gateway, its systemd unit, /etc/tavro/gateway.toml
#   dev      libtavro-host-dev  the headers, the host library, pkg-config and CMake files
# What only a package holds (the copyright and changelog Debian wants in each
# package, the configuration under /etc) is installed for its component
# alone (EXCLUDE_FROM_ALL), never by cmake --install of the whole tree.
set(deb_dir ${CMAKE_CURRENT_LIST_DIR})

set(deb_packages tools tavro dev libtavro-host-dev)
if(TARGET tavro-gateway)
  list(APPEND deb_packages gateway tavro-gateway)
endif()

configure_file(${deb_dir}/changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian COPYONLY)
execute_process(COMMAND gzip -9 -n -f ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(STATUS "gzip failed: no Debian packages")
  return()
endif()
while(deb_packages)
  list(POP_FRONT deb_packages component package)
  install(FILES ${deb_dir}/copyright ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  list(APPEND CPACK_COMPONENTS_ALL ${component})
endwhile()

# The host library goes into the package without its debug information, as
# Debian strips static libraries (17 MB with it, under 1 MB without).
if(TARGET tavro_host AND CMAKE_STRIP)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug --enable-deterministic-archives
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:tavro_host>\"
                    COMMAND_ERROR_IS_FATAL ANY)
  " COMPONENT dev EXCLUDE_FROM_ALL)
endif()

if(TARGET tavro-gateway)
  # The service reads /etc/tavro (the unit is made for the prefix /usr);
  # the configuration may hold the broker's password.
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/gateway.example.toml DESTINATION /etc/tavro RENAME gateway.toml
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT gateway EXCLUDE_FROM_ALL)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
      "${deb_dir}/gateway/conffiles;${deb_dir}/gateway/postinst;${deb_dir}/gateway/prerm;${deb_dir}/gateway/postrm")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "tavro (= ${PROJECT_VERSION}-1)")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_RECOMMENDS "mosquitto")
  set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
  set(CPACK_COMPONENT_GATEWAY_DESCRIPTION
      "MQTT, Modbus TCP and HTTP gateway for Klockner MOELLER PLCs
tavro-gateway polls the data points of serial lines to PS32, PS306 and
PS316 PLCs through the tavro driver module, publishes their values to an
MQTT broker and writes what authorised clients ask for. It can also serve
the points over Modbus TCP and show a status page with Prometheus metrics.

The service reads /etc/tavro/gateway.toml and is enabled on installation.")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME tavro)
set(CPACK_PACKAGE_VENDOR "the tavro developers")
set(CPACK_PACKAGE_CONTACT "tavro maintainers <maintainers@users.noreply.c-seed-308375dd.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavro)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The module lies in the library folder, so the linker's cache is updated as
# Debian's library packages do it, by the trigger.
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA ${deb_dir}/tools/triggers)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "tavro (= ${PROJECT_VERSION}-1)")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "driver module and command-line tools for Klockner MOELLER PLCs
The tavro driver module (libtavro.so) talks SUCOM-A to PS32, PS306 and PS316
PLCs over serial lines and serial device servers; SCADA hosts load it with
dlopen. This package also holds tavro, a command-line host that reads,
writes and polls a PLC, tavro-sim, a PLC simulator for trying a host without
a PLC, and a Wireshark dissector for their packet captures.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "host library and headers for programs on the tavro driver module
The C++17 host library (static) with lines, typed data points and the poll
planner, the driver module's C header, and the pkg-config (tavro,
tavro-host) and CMake (find_package(tavro)) files that let a program find
the installed module.")
include(CPack)
