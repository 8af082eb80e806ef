# Run by CPack before it builds each package, in the staging folder CPack installed into. The .deb
# carries the documents Debian keeps for every package, where every package keeps them: the
# copyright file (machine-readable) and the changelog, compressed as policy asks. They are added
# here rather than installed, so that neither the portable archive nor `cmake --install` writes
# into /usr/share/doc.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
    return()
endif()
set(doc_folder ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/kestrava-host)
file(MAKE_DIRECTORY ${doc_folder})
file(COPY_FILE ${CMAKE_CURRENT_LIST_DIR}/copyright ${doc_folder}/copyright)
# gzip -9n: no name or time stamp in the header, so the same changelog makes the same bytes.
execute_process(COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog
    OUTPUT_FILE ${doc_folder}/changelog.gz RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not compress the changelog into ${doc_folder}")
endif()
file(CHMOD ${doc_folder}/copyright ${doc_folder}/changelog.gz
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
