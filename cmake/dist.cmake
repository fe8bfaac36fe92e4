# The deployable build (-DKORVANE_DIST=ON; `make dist` drives it through
# scripts/dist/build): the same targets as the normal build, with every
# library linked statically except glibc's own. Included twice by the
# top-level CMakeLists.txt: before the find_package()/pkg_check_modules()
# calls (static switches) and, as korvane_dist_finish(), after src/, where
# the imported targets those calls made are pointed at static archives (their
# properties are read when the build files are generated):
#   - OpenSSL, libcurl, libarchive, SQLite, ISA-L, libmnl, glog, {fmt}: built
#     minimal from Debian's source packages by scripts/dist/libs, whose
#     prefixes KORVANE_DIST_LIBS names (OpenSSL and SQLite: Debian's static
#     archives where the prefix is empty, see there);
#   - libzstd, gflags: Debian's static archives;
#   - libstdc++ and libgcc: the compiler's static forms.
# Our own code is compiled into a section per function and object, so that
# the link drops what nothing calls; relative relocations are packed
# (DT_RELR, glibc 2.36), which keeps the position-independent executable's
# relocation table small; RELRO with immediate binding.

if(NOT KORVANE_DIST_LIBS OR NOT EXISTS "${KORVANE_DIST_LIBS}")
  message(FATAL_ERROR "KORVANE_DIST=ON needs -DKORVANE_DIST_LIBS=<file written by scripts/dist/libs>")
endif()
include("${KORVANE_DIST_LIBS}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
if(KORVANE_DIST_OPENSSL)
  # find_package(OpenSSL) takes these as found.
  set(OPENSSL_ROOT_DIR "${KORVANE_DIST_OPENSSL}")
  set(OPENSSL_INCLUDE_DIR "${KORVANE_DIST_OPENSSL}/include" CACHE PATH "" FORCE)
  set(OPENSSL_CRYPTO_LIBRARY "${KORVANE_DIST_OPENSSL}/lib/libcrypto.a" CACHE FILEPATH "" FORCE)
  set(OPENSSL_SSL_LIBRARY "${KORVANE_DIST_OPENSSL}/lib/libssl.a" CACHE FILEPATH "" FORCE)
else()
  # Debian's, found anew (not a build of ours from an earlier run).
  foreach(v OPENSSL_INCLUDE_DIR OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
    unset(${v} CACHE)
  endforeach()
endif()
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-O1
  -Wl,--hash-style=gnu -Wl,-z,relro -Wl,-z,now -Wl,-z,pack-relative-relocs)

# A static archive of the system (Debian's -dev packages).
function(korvane_dist_archive var name)
  find_library(KORVANE_DIST_ARCHIVE_${name} NAMES lib${name}.a NO_CACHE)
  if(NOT KORVANE_DIST_ARCHIVE_${name})
    message(FATAL_ERROR "static library lib${name}.a not found (scripts/install-deps)")
  endif()
  set(${var} "${KORVANE_DIST_ARCHIVE_${name}}" PARENT_SCOPE)
endfunction()

# Points an imported target at include directories and link items of ours.
function(korvane_dist_retarget target includes libs)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${includes}"
    INTERFACE_LINK_LIBRARIES "${libs}"
    INTERFACE_LINK_OPTIONS ""
    INTERFACE_LINK_DIRECTORIES ""
    INTERFACE_COMPILE_OPTIONS "")
endfunction()

function(korvane_dist_finish)
  foreach(v OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY)
    if(NOT ${v} MATCHES "\\.a$")
      message(FATAL_ERROR "${v} is not a static archive: ${${v}}")
    endif()
  endforeach()

  korvane_dist_retarget(PkgConfig::CURL "${KORVANE_DIST_CURL}/include"
    "${KORVANE_DIST_CURL}/lib/libcurl.a;OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
  korvane_dist_retarget(PkgConfig::LIBARCHIVE "${KORVANE_DIST_LIBARCHIVE}/include"
    "${KORVANE_DIST_LIBARCHIVE}/lib/libarchive.a")
  korvane_dist_retarget(PkgConfig::ISAL "${KORVANE_DIST_ISAL}/include"
    "${KORVANE_DIST_ISAL}/lib/libisal.a")
  korvane_dist_retarget(PkgConfig::MNL "${KORVANE_DIST_MNL}/include"
    "${KORVANE_DIST_MNL}/lib/libmnl.a")

  korvane_dist_archive(zstd zstd)
  korvane_dist_retarget(PkgConfig::ZSTD "${ZSTD_INCLUDE_DIRS}" "${zstd}")
  if(KORVANE_DIST_SQLITE)
    korvane_dist_retarget(PkgConfig::SQLITE3 "${KORVANE_DIST_SQLITE}/include"
      "${KORVANE_DIST_SQLITE}/lib/libsqlite3.a;Threads::Threads")
  else()
    korvane_dist_archive(sqlite3 sqlite3)
    korvane_dist_retarget(PkgConfig::SQLITE3 "${SQLITE3_INCLUDE_DIRS}" "${sqlite3};m;dl;Threads::Threads")
  endif()

  # glog (built without libunwind) and gflags.
  korvane_dist_archive(gflags gflags)
  set(glog "${KORVANE_DIST_GLOG}/lib/libglog.a")
  get_target_property(configs glog::glog IMPORTED_CONFIGURATIONS)
  set_target_properties(glog::glog PROPERTIES IMPORTED_LOCATION "${glog}")
  foreach(c IN LISTS configs)
    set_target_properties(glog::glog PROPERTIES IMPORTED_LOCATION_${c} "${glog}")
  endforeach()
  set_target_properties(glog::glog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_DIST_GLOG}/include"
    INTERFACE_LINK_LIBRARIES "${gflags};Threads::Threads")

  # {fmt}: the static archive, without the shared library's FMT_SHARED.
  set(fmt "${KORVANE_DIST_FMT}/lib/libfmt.a")
  get_target_property(configs fmt::fmt IMPORTED_CONFIGURATIONS)
  set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION "${fmt}")
  foreach(c IN LISTS configs)
    set_target_properties(fmt::fmt PROPERTIES IMPORTED_LOCATION_${c} "${fmt}" IMPORTED_SONAME_${c} "")
  endforeach()
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KORVANE_DIST_FMT}/include"
    INTERFACE_COMPILE_DEFINITIONS ""
    INTERFACE_LINK_LIBRARIES "")

endfunction()
