// Windows result codes by name for the host tools and tests: ResultName(38) is
// "ERROR_HANDLE_EOF (38)", as a user or a failed assertion should read it.
#pragma once

#include "platform/win32.h"

#include <string>

// Turns a Windows result code into readable text: the switch picks a literal for the codes it
// knows, and the number is added so that the exact value stays visible.
inline std::string ResultName(DWORD code) {
    // Stays null only on the path where default returns, so the string built at the end always
    // starts from a literal.
    const char* name = nullptr;
    switch (code) {
    case 0: name = "ERROR_SUCCESS"; break;
    case 1: name = "ERROR_INVALID_FUNCTION"; break;
    // Case labels must differ in value, so adding a second macro for a code already listed here
    // does not compile.
    case ERROR_FILE_NOT_FOUND: name = "ERROR_FILE_NOT_FOUND"; break;
    case ERROR_PATH_NOT_FOUND: name = "ERROR_PATH_NOT_FOUND"; break;
    case ERROR_ACCESS_DENIED: name = "ERROR_ACCESS_DENIED"; break;
    case ERROR_INVALID_HANDLE: name = "ERROR_INVALID_HANDLE"; break;
    case ERROR_NOT_ENOUGH_MEMORY: name = "ERROR_NOT_ENOUGH_MEMORY"; break;
    case ERROR_INVALID_DATA: name = "ERROR_INVALID_DATA"; break;
    case ERROR_OUTOFMEMORY: name = "ERROR_OUTOFMEMORY"; break;
    case ERROR_WRITE_FAULT: name = "ERROR_WRITE_FAULT"; break;
    case ERROR_READ_FAULT: name = "ERROR_READ_FAULT"; break;
    case ERROR_SHARING_VIOLATION: name = "ERROR_SHARING_VIOLATION"; break;
    case ERROR_HANDLE_EOF: name = "ERROR_HANDLE_EOF"; break;
    // This and ERROR_DISK_FULL are separate codes and keep separate names, so the text shows which
    // of the two was returned.
    case ERROR_HANDLE_DISK_FULL: name = "ERROR_HANDLE_DISK_FULL"; break;
    case ERROR_FILE_EXISTS: name = "ERROR_FILE_EXISTS"; break;
    case ERROR_INVALID_PARAMETER: name = "ERROR_INVALID_PARAMETER"; break;
    case ERROR_DISK_FULL: name = "ERROR_DISK_FULL"; break;
    case ERROR_CALL_NOT_IMPLEMENTED: name = "ERROR_CALL_NOT_IMPLEMENTED"; break;
    case ERROR_INSUFFICIENT_BUFFER: name = "ERROR_INSUFFICIENT_BUFFER"; break;
    case ERROR_MOD_NOT_FOUND: name = "ERROR_MOD_NOT_FOUND"; break;
    case ERROR_PROC_NOT_FOUND: name = "ERROR_PROC_NOT_FOUND"; break;
    case ERROR_NEGATIVE_SEEK: name = "ERROR_NEGATIVE_SEEK"; break;
    case ERROR_ALREADY_EXISTS: name = "ERROR_ALREADY_EXISTS"; break;
    case ERROR_BAD_EXE_FORMAT: name = "ERROR_BAD_EXE_FORMAT"; break;
    case ERROR_NO_UNICODE_TRANSLATION: name = "ERROR_NO_UNICODE_TRANSLATION"; break;
    case ERROR_DLL_INIT_FAILED: name = "ERROR_DLL_INIT_FAILED"; break;
    case ERROR_CANCELLED: name = "ERROR_CANCELLED"; break;
    case ERROR_RESOURCE_DATA_NOT_FOUND: name = "ERROR_RESOURCE_DATA_NOT_FOUND"; break;
    case ERROR_RESOURCE_TYPE_NOT_FOUND: name = "ERROR_RESOURCE_TYPE_NOT_FOUND"; break;
    case ERROR_DECRYPTION_FAILED: name = "ERROR_DECRYPTION_FAILED"; break;
    // An unlisted code returns at once with its number alone: 9999 gives "result 9999".
    default: return "result " + std::to_string(code);
    }
    // The number is printed in decimal, so code 5 reads "ERROR_ACCESS_DENIED (5)".
    return std::string(name) + " (" + std::to_string(code) + ")";
}
