# The hardening a distribution builds its packages with (Debian's dpkg-buildflags with
# hardening=+all): fortified libc calls, stack protector and stack-clash probes, control-flow
# protection, position-independent executables, read-only relocations bound at start.
# Included right after project() by the release preset, so that every target gets it; the
# sanitizer builds leave it out, as their runtimes do not mix with fortified calls.
if(LOBBIT_SANITIZE OR LOBBIT_SANITIZE_THREAD)
  message(FATAL_ERROR "The hardening flags are for builds without a sanitizer")
endif()

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
# Each is left out where the compiler's target lacks it (-fcf-protection is x86 only).
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "LOBBIT_HAS${flag}" var)
  check_cxx_compiler_flag(${flag} ${var})
  if(${var})
    add_compile_options(${flag})
  endif()
endforeach()

# Position-independent executables. The static libraries are compiled the same way (not -fPIC,
# as POSITION_INDEPENDENT_CODE would), so that one precompiled header serves them all.
check_pie_supported(LANGUAGES CXX)
set(lobbit_type $<TARGET_PROPERTY:TYPE>)
add_compile_options(
  $<$<OR:$<STREQUAL:${lobbit_type},EXECUTABLE>,$<STREQUAL:${lobbit_type},STATIC_LIBRARY>>:-fPIE>)
add_link_options($<$<STREQUAL:${lobbit_type},EXECUTABLE>:-pie> LINKER:-z,relro LINKER:-z,now)

# Tells the tests the binaries are meant to pass hardening-check.
set(LOBBIT_HARDENED ON)
