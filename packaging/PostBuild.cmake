# Run by CPack after each package is built: the .deb must not own /opt itself.
foreach(package_file IN LISTS CPACK_PACKAGE_FILES)
    if(package_file MATCHES "\\.deb$")
        execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/drop_opt_entry.py ${package_file}
            RESULT_VARIABLE result)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "could not take /opt out of ${package_file}")
        endif()
    endif()
endforeach()
