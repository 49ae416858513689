# Install rules: only the program and its documentation are installed - no test executables,
# static libraries or simulators. The generated files come from cmake/QuorvaneDocs.cmake.
include(GNUInstallDirs)
# Directories made by the installation get 755 whatever the umask (Debian policy).
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(quorvane_doc_install_dir ${CMAKE_INSTALL_DATADIR}/doc/quorvane-cli)
install(TARGETS quorvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, the package) also drops the compiler's notes, as
# Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quorvane-cli\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")
install(FILES ${QUORVANE_DOC_DIR}/quorvane-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${QUORVANE_DOC_DIR}/bash/quorvane-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${QUORVANE_DOC_DIR}/zsh/_quorvane-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${QUORVANE_DOC_DIR}/fish/quorvane-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/config.example.toml ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/packaging/copyright ${QUORVANE_DOC_DIR}/changelog.gz
        DESTINATION ${quorvane_doc_install_dir})
