# What the packages carry besides the program: the copyright file, the changelogs, the AppStream
# metainfo with its releases, and the manual pages. CHANGELOG.md is the one place for what a
# version brought and when; the version itself is the project's, and the two must agree.
set(LOBBIT_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${LOBBIT_DOC_BUILD_DIR})
find_program(LOBBIT_GZIP gzip REQUIRED)
find_program(LOBBIT_SCDOC scdoc REQUIRED)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE)

# The day of the week and the Unix time at noon of an ISO date, for the RFC 2822 dates of the
# changelogs and the date of the manual pages (days from the civil calendar, proleptic Gregorian).
function(lobbit_date date weekday_out epoch_out)
  string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)$" _ "${date}")
  set(y ${CMAKE_MATCH_1})
  set(m ${CMAKE_MATCH_2})
  set(d ${CMAKE_MATCH_3})
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR days "${era} * 146097 + ${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy} - 719468")
  math(EXPR weekday "(${days} + 4) % 7")  # 1970-01-01 was a Thursday
  list(GET LOBBIT_WEEKDAYS ${weekday} weekday)
  math(EXPR epoch "${days} * 86400 + 43200")
  set(${weekday_out} ${weekday} PARENT_SCOPE)
  set(${epoch_out} ${epoch} PARENT_SCOPE)
endfunction()
set(LOBBIT_WEEKDAYS Sun Mon Tue Wed Thu Fri Sat)
set(LOBBIT_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)

# Reads CHANGELOG.md: "## VERSION — YYYY-MM-DD" headings, each followed by "- " items whose
# lines go on indented by two spaces. Sets LOBBIT_RELEASE_VERSIONS, and for each version V
# LOBBIT_RELEASE_<V>_DATE and LOBBIT_RELEASE_<V>_ITEMS (a list of item texts, lines joined by
# "\n").
function(lobbit_read_changelog file)
  # CMake lists are split at semicolons, so the releases may not contain any.
  file(READ ${file} text)
  string(FIND "${text}" "\n## " start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${file}: no release")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  if(text MATCHES ";")
    message(FATAL_ERROR "${file}: the releases may not contain a semicolon")
  endif()
  file(STRINGS ${file} lines ENCODING UTF-8)
  set(versions "")
  set(version "")
  set(item "")
  set(items "")
  macro(end_item)
    if(NOT "${item}" STREQUAL "")
      list(APPEND items "${item}")
      set(item "")
    endif()
  endmacro()
  macro(end_version)
    end_item()
    if(version)
      set(LOBBIT_RELEASE_${version}_ITEMS "${items}" PARENT_SCOPE)
      set(items "")
    endif()
  endmacro()
  foreach(line IN LISTS lines)
    string(LENGTH "${line}" length)
    if(line MATCHES "^## ([0-9][0-9A-Za-z.~+-]*) (—|-) ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
      end_version()
      set(version ${CMAKE_MATCH_1})
      list(APPEND versions ${version})
      set(LOBBIT_RELEASE_${version}_DATE ${CMAKE_MATCH_3} PARENT_SCOPE)
    elseif(version AND length GREATER 78)
      # Debian's changelog indents each line by two more; lintian wants at most 80.
      message(FATAL_ERROR "${file}: under ${version}, a line longer than 78 characters: ${line}")
    elseif(version AND line MATCHES "^- (.*)$")
      end_item()
      set(item "${CMAKE_MATCH_1}")
    elseif(version AND NOT "${item}" STREQUAL "" AND line MATCHES "^  ([^ ].*)$")
      string(APPEND item "\n${CMAKE_MATCH_1}")
    elseif(version AND line MATCHES "[^ ]")
      message(FATAL_ERROR "${file}: under ${version}, a line that is no item: ${line}")
    endif()
  endforeach()
  end_version()
  set(LOBBIT_RELEASE_VERSIONS ${versions} PARENT_SCOPE)
endfunction()

lobbit_read_changelog(${PROJECT_SOURCE_DIR}/CHANGELOG.md)
list(GET LOBBIT_RELEASE_VERSIONS 0 newest)
if(NOT newest STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest version is ${newest}, the project's ${PROJECT_VERSION}")
endif()

# The three renderings of the changelog: Debian's, RPM's %changelog and AppStream's releases.
set(debian_changelog)
set(rpm_changelog)
set(releases)
foreach(version IN LISTS LOBBIT_RELEASE_VERSIONS)
  set(date ${LOBBIT_RELEASE_${version}_DATE})
  lobbit_date(${date} weekday epoch)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${date}")
  set(year ${CMAKE_MATCH_1})
  math(EXPR month "${CMAKE_MATCH_2} - 1")
  set(day ${CMAKE_MATCH_3})
  list(GET LOBBIT_MONTHS ${month} month)
  set(release ${version}-${LOBBIT_PACKAGE_RELEASE})

  string(APPEND debian_changelog "lobbit (${release}) unstable; urgency=medium\n\n")
  string(APPEND rpm_changelog "* ${weekday} ${month} ${day} ${year} ${LOBBIT_CONTACT} - ${release}\n")
  string(APPEND releases "    <release version=\"${version}\" date=\"${date}\">\n"
                         "      <description>\n        <ul>\n")
  foreach(item IN LISTS LOBBIT_RELEASE_${version}_ITEMS)
    string(REPLACE "\n" "\n    " text "${item}")
    string(APPEND debian_changelog "  * ${text}\n")
    string(REPLACE "\n" "\n  " text "${item}")
    string(APPEND rpm_changelog "- ${text}\n")
    string(REPLACE "&" "&amp;" text "${item}")
    string(REPLACE "<" "&lt;" text "${text}")
    string(REPLACE ">" "&gt;" text "${text}")
    string(REPLACE "\n" "\n              " text "${text}")
    string(APPEND releases "          <li>${text}</li>\n")
  endforeach()
  string(APPEND debian_changelog "\n -- ${LOBBIT_CONTACT}  ${weekday}, ${day} ${month} ${year} 12:00:00 +0000\n\n")
  string(APPEND rpm_changelog "\n")
  string(APPEND releases "        </ul>\n      </description>\n    </release>\n")
endforeach()
string(STRIP "${debian_changelog}" debian_changelog)
string(STRIP "${rpm_changelog}" rpm_changelog)
string(REGEX REPLACE "\n$" "" LOBBIT_RELEASES "${releases}")

# Compressed as Debian wants it: best compression, no name or time stamp in the header.
function(lobbit_gzip file)
  execute_process(COMMAND ${LOBBIT_GZIP} -9n -c INPUT_FILE ${file} OUTPUT_FILE ${file}.gz
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(WRITE ${LOBBIT_DOC_BUILD_DIR}/changelog.Debian "${debian_changelog}\n")
lobbit_gzip(${LOBBIT_DOC_BUILD_DIR}/changelog.Debian)
configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${LOBBIT_DOC_BUILD_DIR}/changelog COPYONLY)
lobbit_gzip(${LOBBIT_DOC_BUILD_DIR}/changelog)
file(WRITE ${LOBBIT_DOC_BUILD_DIR}/rpm-changelog "${rpm_changelog}\n")
configure_file(${LOBBIT_PACKAGING_DIR}/${LOBBIT_APP_ID}.metainfo.xml.in
               ${LOBBIT_DOC_BUILD_DIR}/${LOBBIT_APP_ID}.metainfo.xml @ONLY)

# The copyright file in Debian's machine-readable form, with the licence text of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REGEX REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(LOBBIT_LICENSE_TEXT " ${licence}")
configure_file(${LOBBIT_PACKAGING_DIR}/debian/copyright.in ${LOBBIT_DOC_BUILD_DIR}/copyright @ONLY)

# Manual pages from their scdoc sources: English as the default, Russian under its language.
# They carry the project's version and the newest release's date.
list(GET LOBBIT_RELEASE_VERSIONS 0 newest)
lobbit_date(${LOBBIT_RELEASE_${newest}_DATE} _ LOBBIT_RELEASE_EPOCH)
set(LOBBIT_MAN_PAGES)
foreach(lang IN ITEMS "" ru)
  if(lang STREQUAL "")
    set(name lobbit.1)
    set(dir ${PROJECT_BINARY_DIR}/man/man1)
  else()
    set(name lobbit.${lang}.1)
    set(dir ${PROJECT_BINARY_DIR}/man/${lang}/man1)
  endif()
  set(source ${PROJECT_BINARY_DIR}/man/${name}.scd)
  configure_file(${PROJECT_SOURCE_DIR}/docs/man/${name}.scd ${source} @ONLY)
  add_custom_command(OUTPUT ${dir}/lobbit.1 ${dir}/lobbit.1.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                     COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LOBBIT_RELEASE_EPOCH}
                             sh -c "\"$0\" <\"$1\" >\"$2\"" ${LOBBIT_SCDOC} ${source} ${dir}/lobbit.1
                     COMMAND ${LOBBIT_GZIP} -9n -f -k ${dir}/lobbit.1
                     DEPENDS ${source}
                     COMMENT "Manual page lobbit(1) ${lang}"
                     VERBATIM)
  list(APPEND LOBBIT_MAN_PAGES ${dir}/lobbit.1.gz)
endforeach()
add_custom_target(manpages ALL DEPENDS ${LOBBIT_MAN_PAGES})
