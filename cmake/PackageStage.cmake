# Run by CPack (CPACK_PRE_BUILD_SCRIPTS, cmake/Package.cmake) on each
# package's staging tree before it is packed:
#   - drops the runpaths of the libraries and tools: under /usr they are on
#     the system's search path, and a package carries no search path of its
#     own;
#   - writes /usr/share/doc/<package>/copyright and changelog.gz (a Debian
#     changelog entry for this version that points at CHANGELOG.md's).

foreach(var CPACK_TEMPORARY_DIRECTORY CPACK_AUDIOREMOTE_PACKAGES CPACK_AUDIOREMOTE_MAINTAINER
            CPACK_AUDIOREMOTE_VERSION CPACK_AUDIOREMOTE_CHANGELOG)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "PackageStage: ${var} is not set")
  endif()
endforeach()

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(entry IN LISTS CPACK_AUDIOREMOTE_PACKAGES)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(root "${CPACK_TEMPORARY_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${root}")
    continue()
  endif()

  file(GLOB_RECURSE binaries LIST_DIRECTORIES false "${root}/usr/lib/*.so.*" "${root}/usr/bin/*")
  foreach(binary IN LISTS binaries)
    if(NOT IS_SYMLINK "${binary}")
      file(RPATH_REMOVE FILE "${binary}")
    endif()
  endforeach()

  set(doc "${root}/usr/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: vendor.tavix.hardware.audioremote
Upstream-Contact: ${CPACK_AUDIOREMOTE_MAINTAINER}

Files: *
Copyright: 2025-2026 Tavix
License: proprietary
 All rights reserved by Tavix. Distributed to Tavix's partners under the
 terms of their agreement with Tavix.
")
  file(WRITE "${doc}/changelog"
"${package} (${CPACK_AUDIOREMOTE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_AUDIOREMOTE_VERSION}; what it brings is in the project's
    CHANGELOG.md, section ${CPACK_AUDIOREMOTE_VERSION}.

 -- ${CPACK_AUDIOREMOTE_MAINTAINER}  ${date}
")
  execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "PackageStage: gzip ${doc}/changelog failed (${rc})")
  endif()
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
