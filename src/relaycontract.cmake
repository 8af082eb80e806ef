# What the host and the relay agree on (settings keys, defaults and limits, the stats and client
# record keys, the two file names, the ban list's bounds and the largest admin reply) lives in
# server/contract.json, which the relay reads at start.
# The host reads it here, at configure time, as constants in a generated header:
#   #include "contract/relaycontract.h"   namespace RelayContract
# A change to the file reconfigures the build. Included by the top-level CMakeLists.txt, so that the
# packaging sees the file names too.

set(KESTRAVA_CONTRACT_FILE ${PROJECT_SOURCE_DIR}/server/contract.json)
set(KESTRAVA_CONTRACT_INCLUDE_DIR ${CMAKE_CURRENT_BINARY_DIR}/contract_include)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KESTRAVA_CONTRACT_FILE})
file(READ ${KESTRAVA_CONTRACT_FILE} kestrava_contract)

# snake_case to CamelCase: admin_port -> AdminPort.
function(kestrava_contract_camel out name)
    string(REPLACE "_" ";" parts "${name}")
    set(camel "")
    foreach(part IN LISTS parts)
        string(SUBSTRING "${part}" 0 1 first)
        string(SUBSTRING "${part}" 1 -1 rest)
        string(TOUPPER "${first}" first)
        string(APPEND camel "${first}${rest}")
    endforeach()
    set(${out} "${camel}" PARENT_SCOPE)
endfunction()

# One line of the header for the text VALUE; a text a C++ literal would need escapes for is refused.
function(kestrava_contract_text out name value)
    if(value MATCHES "[\"\\\\]" OR NOT value MATCHES "^[ -~]*$")
        message(FATAL_ERROR "${KESTRAVA_CONTRACT_FILE}: ${name} must be plain printable ASCII without quotes or backslashes")
    endif()
    set(${out} "inline constexpr QLatin1String ${name}(\"${value}\");\n" PARENT_SCOPE)
endfunction()

set(kestrava_contract_body "")

# The file names are also KESTRAVA_SETTINGS_FILE_NAME and KESTRAVA_BANS_FILE_NAME, for the packages.
foreach(file settings bans)
    string(JSON value GET "${kestrava_contract}" files ${file})
    if(NOT value MATCHES "^[A-Za-z0-9._-]+$")
        message(FATAL_ERROR "${KESTRAVA_CONTRACT_FILE}: the ${file} file's name must be a plain file name")
    endif()
    string(TOUPPER ${file} upper)
    set(KESTRAVA_${upper}_FILE_NAME ${value})
    kestrava_contract_camel(camel ${file})
    kestrava_contract_text(line k${camel}FileName "${value}")
    string(APPEND kestrava_contract_body "${line}")
endforeach()

# The admin commands, each sent by its name and its arguments' names, with the arguments' limits:
# kCommandKick ("kick"), kArgumentPlayerId ("playerId"), kCommandKickReasonMaxBytes, ... and kAdminCommands,
# every command's name, so that a test can hold the host's calls to the contract's list.
string(APPEND kestrava_contract_body "\n")
set(kestrava_command_names "")
set(kestrava_argument_names "")
string(JSON command_count LENGTH "${kestrava_contract}" admin_commands)
math(EXPR last "${command_count} - 1")
foreach(index RANGE ${last})
    string(JSON command MEMBER "${kestrava_contract}" admin_commands ${index})
    kestrava_contract_camel(command_camel ${command})
    kestrava_contract_text(line kCommand${command_camel} "${command}")
    string(APPEND kestrava_contract_body "${line}")
    list(APPEND kestrava_command_names "QLatin1String(\"${command}\")")
    string(JSON argument_count LENGTH "${kestrava_contract}" admin_commands ${command})
    math(EXPR last_argument "${argument_count} - 1")
    foreach(argument_index RANGE ${last_argument})
        if(argument_count EQUAL 0)
            break()
        endif()
        string(JSON argument MEMBER "${kestrava_contract}" admin_commands ${command} ${argument_index})
        kestrava_contract_camel(argument_camel ${argument})
        if(NOT argument IN_LIST kestrava_argument_names)
            list(APPEND kestrava_argument_names ${argument})
            kestrava_contract_text(line kArgument${argument_camel} "${argument}")
            string(APPEND kestrava_contract_body "${line}")
        endif()
        string(JSON value ERROR_VARIABLE missing GET "${kestrava_contract}" admin_commands ${command} ${argument} max_bytes)
        if(NOT missing)
            if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 2147483647)
                message(FATAL_ERROR "${KESTRAVA_CONTRACT_FILE}: admin_commands.${command}.${argument}.max_bytes must be a positive whole number below 2^31")
            endif()
            string(APPEND kestrava_contract_body
                   "inline constexpr int kCommand${command_camel}${argument_camel}MaxBytes = ${value};\n")
        endif()
    endforeach()
endforeach()
list(JOIN kestrava_command_names ", " kestrava_command_list)
string(APPEND kestrava_contract_body "inline constexpr QLatin1String kAdminCommands[] = {${kestrava_command_list}};\n")

# Each setting: its key, its default and those of its limits it has.
string(JSON setting_count LENGTH "${kestrava_contract}" settings)
math(EXPR last "${setting_count} - 1")
foreach(index RANGE ${last})
    string(JSON key MEMBER "${kestrava_contract}" settings ${index})
    kestrava_contract_camel(camel ${key})
    string(APPEND kestrava_contract_body "\n")
    kestrava_contract_text(line k${camel}Key "${key}")
    string(APPEND kestrava_contract_body "${line}")
    string(JSON type TYPE "${kestrava_contract}" settings ${key} default)
    string(JSON value GET "${kestrava_contract}" settings ${key} default)
    if(type STREQUAL "NUMBER")
        string(APPEND kestrava_contract_body "inline constexpr int k${camel}Default = ${value};\n")
    else()
        kestrava_contract_text(line k${camel}Default "${value}")
        string(APPEND kestrava_contract_body "${line}")
    endif()
    foreach(limit min max max_length)
        string(JSON value ERROR_VARIABLE missing GET "${kestrava_contract}" settings ${key} ${limit})
        if(NOT missing)
            kestrava_contract_camel(limit_camel ${limit})
            string(APPEND kestrava_contract_body "inline constexpr int k${camel}${limit_camel} = ${value};\n")
        endif()
    endforeach()
endforeach()

# The keys of the admin channel's records: kStats... and kClient...
foreach(record stats client_record)
    string(APPEND kestrava_contract_body "\n")
    set(prefix Stats)
    if(record STREQUAL "client_record")
        set(prefix Client)
    endif()
    string(JSON count LENGTH "${kestrava_contract}" ${record})
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
        string(JSON key GET "${kestrava_contract}" ${record} ${index})
        kestrava_contract_camel(camel ${key})
        kestrava_contract_text(line k${prefix}${camel} "${key}")
        string(APPEND kestrava_contract_body "${line}")
    endforeach()
endforeach()

# The bounds both sides keep, as whole numbers: kBansMaxCount, kBansReasonMaxBytes (the ban list)
# and kAdminReplyMaxBytes (the largest admin reply the relay sends and the host reads).
foreach(section bans admin)
    string(APPEND kestrava_contract_body "\n")
    string(JSON count LENGTH "${kestrava_contract}" ${section})
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
        string(JSON name MEMBER "${kestrava_contract}" ${section} ${index})
        string(JSON value GET "${kestrava_contract}" ${section} ${name})
        if(NOT value MATCHES "^[1-9][0-9]*$" OR value GREATER 2147483647)
            message(FATAL_ERROR "${KESTRAVA_CONTRACT_FILE}: ${section}.${name} must be a positive whole number below 2^31")
        endif()
        kestrava_contract_camel(camel ${section}_${name})
        string(APPEND kestrava_contract_body "inline constexpr int k${camel} = ${value};\n")
    endforeach()
endforeach()

file(CONFIGURE OUTPUT ${KESTRAVA_CONTRACT_INCLUDE_DIR}/contract/relaycontract.h CONTENT
"// Generated by the build from server/contract.json: edit that file, never this one.
#pragma once

#include <QLatin1String>

namespace RelayContract {

@kestrava_contract_body@
} // namespace RelayContract
" @ONLY)
