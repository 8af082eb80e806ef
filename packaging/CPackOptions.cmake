# Per-generator settings: the .deb installs under /opt, the archive unpacks to one
# self-contained folder (bin/ beside server/) that works wherever it is put.
if(CPACK_GENERATOR STREQUAL "TGZ")
    set(CPACK_PACKAGING_INSTALL_PREFIX "")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
