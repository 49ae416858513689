# Hardening of the program as users install it: the flags Debian builds its own packages with
# (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all) -
#   stack protector (strong), _FORTIFY_SOURCE=2, format-string checks, full RELRO (-z relro -z now)
#   and PIE, plus the two that newer dpkg versions add on amd64: -fstack-clash-protection and
#   -fcf-protection (Intel CET).
# On by default in Release builds that are not instrumented (the Debian package, scripts/package.sh,
# and the benchmark tree, so that benchmarks measure what users run); -DQUORVANE_HARDENING=ON|OFF
# overrides. tests/package/check_package.sh checks the result on the packaged binary.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(CMAKE_BUILD_TYPE STREQUAL "Release" AND QUORVANE_SANITIZE STREQUAL "" AND NOT QUORVANE_BUILD_FUZZ)
  set(quorvane_hardening_default ON)
else()
  set(quorvane_hardening_default OFF)
endif()
option(QUORVANE_HARDENING "Build with Debian's hardening flags (default: on in Release builds)"
       ${quorvane_hardening_default})

if(QUORVANE_HARDENING)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # _FORTIFY_SOURCE needs optimisation; every hardened build type optimises.
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "QUORVANE_HAS${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
      add_compile_options(${flag})
    endif()
  endforeach()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported(LANGUAGES CXX)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
endif()
