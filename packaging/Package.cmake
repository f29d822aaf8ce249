# The Debian package that scripts/package.sh makes with CPack: every program and the sql/ scripts
# in /opt/Vaultrix, vaultrixctl on the search path, the desktop entries and the documentation.
# What cannot be shipped as a file (the group, /var/lib/Vaultrix, the service) is set up by the
# maintainer scripts in packaging/deb.

set(VAULTRIX_PACKAGE_VERSION "" CACHE STRING
  "Package version when it is not the programs' own, for a rebuild of the same programs (1.0.0.0+b2)")
set(VAULTRIX_PACKAGE_MAINTAINER "Vaultrix maintainers <maintainers@vaultrix.example>" CACHE STRING
  "Maintainer field of the package")
if(VAULTRIX_PACKAGE_VERSION STREQUAL "")
  set(vaultrix_deb_version ${PROJECT_VERSION})
else()
  set(vaultrix_deb_version ${VAULTRIX_PACKAGE_VERSION})
endif()
# A version without a revision: the package is built from this tree, not from another's source.
if(NOT vaultrix_deb_version MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "VAULTRIX_PACKAGE_VERSION '${vaultrix_deb_version}' is not a Debian version without revision")
endif()

set(deb_src ${PROJECT_SOURCE_DIR}/packaging/deb)
set(deb_gen ${CMAKE_BINARY_DIR}/packaging)
set(program_dir opt/Vaultrix)

install(TARGETS VaultrixService vaultrixctl Vaultrix VaultrixRestore RUNTIME DESTINATION ${program_dir})

# The scripts run through python3; those that can also be started on their own keep the x bit.
file(GLOB sql_scripts CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sql/*.py)
foreach(script ${sql_scripts})
  file(STRINGS ${script} first_line LIMIT_COUNT 1)
  if(first_line MATCHES "^#!")
    install(PROGRAMS ${script} DESTINATION ${program_dir}/sql)
  else()
    install(FILES ${script} DESTINATION ${program_dir}/sql)
  endif()
endforeach()

file(MAKE_DIRECTORY ${deb_gen})
file(CREATE_LINK /${program_dir}/vaultrixctl ${deb_gen}/vaultrixctl SYMBOLIC)
install(FILES ${deb_gen}/vaultrixctl DESTINATION usr/bin)

install(FILES ${deb_src}/vaultrix.desktop ${deb_src}/vaultrix-restore.desktop DESTINATION usr/share/applications)
install(FILES ${deb_src}/vaultrix.svg DESTINATION usr/share/icons/hicolor/scalable/apps)
install(FILES ${deb_src}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME vaultrix)

# Compressed without names or times, as Debian's own tools do.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${deb_gen}/changelog
  "vaultrix (${vaultrix_deb_version}) stable; urgency=medium\n\n"
  "  * Package built from the Vaultrix source tree with scripts/package.sh.\n\n"
  " -- ${VAULTRIX_PACKAGE_MAINTAINER}  ${changelog_date}\n")
configure_file(${deb_src}/vaultrixctl.1 ${deb_gen}/vaultrixctl.1 COPYONLY)
execute_process(COMMAND gzip -9nf ${deb_gen}/changelog ${deb_gen}/vaultrixctl.1 COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${deb_gen}/vaultrixctl.1.gz DESTINATION usr/share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${deb_src}/copyright ${deb_gen}/changelog.gz
  DESTINATION usr/share/doc/vaultrix)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vaultrix)
set(CPACK_PACKAGE_VERSION ${vaultrix_deb_version})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${VAULTRIX_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "backup agent for SQL Server, Firebird and folders to Google Drive")
set(CPACK_PACKAGE_DESCRIPTION
  "Backs up SQL Server databases, Firebird database files and plain folders of a
server to Google Drive, with optional password-protected RAR archives,
retention, restore information and a report mail. The service
VaultrixBackupService runs the plans on their schedules; the desktop programs
Vaultrix and VaultrixRestore and the command-line tool vaultrixctl define,
run, follow and restore them. Settings, plans and tokens live in
/var/lib/Vaultrix, shared by root and the group vaultrix.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd (passwd) for the set-up; python3 runs the sql/ scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, passwd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "firebird3.0-utils")
# RARLAB's rar is not in Debian's main archive.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rar")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_src}/postinst ${deb_src}/prerm ${deb_src}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
# Folders made on the way get 0755 whatever the builder's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
