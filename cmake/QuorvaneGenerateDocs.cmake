# Run by the build (cmake -P): writes the manual page, its gzip form, the three completion
# scripts and the package changelog into OUT, from the built program CLI.
# Inputs: CLI, TEMPLATE, OUT, VERSION, CHANGELOG_TEMPLATE, MAINTAINER.
function(run_cli output)
  execute_process(COMMAND ${CLI} ${ARGN} OUTPUT_FILE ${output} ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CLI} ${ARGN} failed (${status}): ${error}")
  endif()
endfunction()

# gzip -9n: best compression and no name or time stamp in the header, as Debian wants.
function(compress input output)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${input} OUTPUT_FILE ${output} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${input} failed")
  endif()
endfunction()

file(MAKE_DIRECTORY ${OUT}/bash ${OUT}/zsh ${OUT}/fish)
run_cli(${OUT}/quorvane-cli.1 man-page ${TEMPLATE})
compress(${OUT}/quorvane-cli.1 ${OUT}/quorvane-cli.1.gz)
run_cli(${OUT}/bash/quorvane-cli completion bash)
run_cli(${OUT}/zsh/_quorvane-cli completion zsh)
run_cli(${OUT}/fish/quorvane-cli.fish completion fish)

# The changelog of a native Debian package, dated by SOURCE_DATE_EPOCH when set (reproducible).
string(TIMESTAMP DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CHANGELOG_TEMPLATE} ${OUT}/changelog @ONLY)
compress(${OUT}/changelog ${OUT}/changelog.gz)
