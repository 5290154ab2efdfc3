# The one place where the build derives the client's identity from the
# configure-time service host. Everything generated at build time (the start
# page, the generated settings header, the Windows resources) reads these
# variables, so a changed host flows everywhere from a single cache entry.

set(MIRTELO_SERVICE_HOST "mirtelo.com" CACHE STRING
    "Host name of the hosted web application (lower case, no port)")

# A host name: dot-separated labels of lower-case letters, digits and inner
# hyphens, at most 63 bytes a label and 253 in all. The last label must hold
# a letter, otherwise a web engine reads the host as an IPv4 address.
function(mirtelo_check_service_host host)
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  string(LENGTH "${host}" host_length)
  if(NOT host MATCHES "^(${label}\\.)*${label}$" OR host_length GREATER 253)
    message(FATAL_ERROR
      "MIRTELO_SERVICE_HOST must be a lower-case host name without port or "
      "path (for example mirtelo.com); got \"${host}\"")
  endif()
  string(REPLACE "." ";" labels "${host}")
  foreach(part IN LISTS labels)
    string(LENGTH "${part}" part_length)
    if(part_length GREATER 63)
      message(FATAL_ERROR
        "MIRTELO_SERVICE_HOST has a label longer than 63 characters: \"${part}\"")
    endif()
  endforeach()
  list(GET labels -1 last)
  if(NOT last MATCHES "[a-z]")
    message(FATAL_ERROR
      "MIRTELO_SERVICE_HOST must be a host name, not an address; got \"${host}\"")
  endif()
endfunction()

mirtelo_check_service_host("${MIRTELO_SERVICE_HOST}")

set(MIRTELO_PRODUCT_NAME "Mirtelo")
set(MIRTELO_EXECUTABLE_NAME "Mirtelo")
set(MIRTELO_PACKAGE_NAME "mirtelo-desktop")
# Linux users type commands in lower case; Windows keeps the product's name.
set(MIRTELO_LINUX_EXECUTABLE_NAME "mirtelo")
set(MIRTELO_DEBIAN_PACKAGE_NAME "mirtelo")
# The day version 0.1.4 was set (the commit that set it), for the AppStream
# release, the manual page and the package's changelog.
set(MIRTELO_RELEASE_DATE "2026-12-14")
set(MIRTELO_RELEASE_DATE_RFC2822 "Mon, 14 Dec 2026 06:19:02 +0000")
set(MIRTELO_COPYRIGHT "Copyright (C) 2026 Mirtelo. All rights reserved.")
set(MIRTELO_SERVICE_ORIGIN "https://${MIRTELO_SERVICE_HOST}")
set(MIRTELO_PUBLISHER "${MIRTELO_PRODUCT_NAME}")
set(MIRTELO_MAINTAINER "${MIRTELO_PRODUCT_NAME} <support@${MIRTELO_SERVICE_HOST}>")
set(MIRTELO_LOGIN_ENTRY_URL "${MIRTELO_SERVICE_ORIGIN}/login?desktop=1")
string(REPLACE "." ";" _mirtelo_labels "${MIRTELO_SERVICE_HOST}")
list(REVERSE _mirtelo_labels)
list(JOIN _mirtelo_labels "." _mirtelo_reversed)
set(MIRTELO_APP_IDENTIFIER "${_mirtelo_reversed}.desktop")
unset(_mirtelo_labels)
unset(_mirtelo_reversed)
