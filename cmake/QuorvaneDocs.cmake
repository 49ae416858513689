# The manual page and the shell completion scripts, generated at build time by the built program
# from its own command-line definition (plus man/quorvane-cli.1.in for what the help cannot give),
# and the changelog of the Debian package. Part of the default build; tests/docs checks them.

# Named in the Debian package and its changelog.
set(QUORVANE_PACKAGE_MAINTAINER "quorvane-cli maintainers <quorvane-cli@example.com>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

set(QUORVANE_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
set(QUORVANE_MAN_TEMPLATE ${PROJECT_SOURCE_DIR}/man/quorvane-cli.1.in)
set(quorvane_doc_outputs
  ${QUORVANE_DOC_DIR}/quorvane-cli.1
  ${QUORVANE_DOC_DIR}/quorvane-cli.1.gz
  ${QUORVANE_DOC_DIR}/bash/quorvane-cli
  ${QUORVANE_DOC_DIR}/zsh/_quorvane-cli
  ${QUORVANE_DOC_DIR}/fish/quorvane-cli.fish
  ${QUORVANE_DOC_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${quorvane_doc_outputs}
  COMMAND ${CMAKE_COMMAND} -DCLI=$<TARGET_FILE:quorvane-cli> -DTEMPLATE=${QUORVANE_MAN_TEMPLATE}
          -DOUT=${QUORVANE_DOC_DIR} -DVERSION=${PROJECT_VERSION}
          -DCHANGELOG_TEMPLATE=${PROJECT_SOURCE_DIR}/packaging/changelog.in
          -DMAINTAINER=${QUORVANE_PACKAGE_MAINTAINER}
          -P ${CMAKE_CURRENT_LIST_DIR}/QuorvaneGenerateDocs.cmake
  DEPENDS quorvane-cli ${QUORVANE_MAN_TEMPLATE} ${PROJECT_SOURCE_DIR}/packaging/changelog.in
          ${CMAKE_CURRENT_LIST_DIR}/QuorvaneGenerateDocs.cmake
  COMMENT "Generating the manual page and the completion scripts"
  VERBATIM)
add_custom_target(quorvane_docs ALL DEPENDS ${quorvane_doc_outputs})
