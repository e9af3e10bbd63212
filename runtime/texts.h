// Every text of the standard runtime that people read: its message boxes, the setup
// window's pages and buttons, the usage, the words for errors and for counts. One table in
// one file, so that a translation is a second table and no logic changes. A text takes
// up to three arguments, written %1, %2 and %3 (AddText in report.h puts them in).
#pragma once

#include "platform/win32.h"

enum TextId {
    // Captions and the usage.
    TEXT_CAPTION_NO_PRODUCT,  // boxes shown before the product's name is known
    TEXT_CAPTION,             // %1 product: every box and the window
    TEXT_USAGE,
    // Refusals before the window.
    TEXT_BAD_OPTION_UNKNOWN,     // %1 the option
    TEXT_BAD_OPTION_EMPTY,       // %1 the option
    TEXT_BAD_OPTION_QUOTES,      // %1 the text
    TEXT_BAD_OPTION_NO_INSTALLER,
    TEXT_BAD_OPTION_MEMORY,
    TEXT_LOG_UNWRITABLE,         // %1 the log's path, %2 the error
    TEXT_ARCHIVE_UNREADABLE,     // %1 the error
    // The installation folder.
    TEXT_FOLDER_NOT_FULL,        // %1 the folder as typed, %2 an example
    TEXT_FOLDER_OPTION_NOT_FULL, // %1 the folder of /DIR, %2 an example
    TEXT_FOLDER_UNUSABLE,        // %1 the folder, %2 the error
    TEXT_FOLDER_NO_ROOM,         // %1 the folder, %2 size needed, %3 size free
    // Questions while installing.
    TEXT_ASK_BUSY,
    TEXT_ASK_IN_USE,             // %1 the file, %2 the programs that hold it (or nothing)
    TEXT_IN_USE_BY,              // %1 the programs' names, separated by TEXT_LIST_SEPARATOR
    TEXT_LIST_SEPARATOR,
    TEXT_ASK_CANCEL,
    // The outcome.
    TEXT_DONE_INSTALLED,         // %1 count of files, %2 size, %3 folder
    TEXT_DONE_INSTALLED_ONE,     // %2 size, %3 folder: one file
    TEXT_DONE_ALREADY_RUNNING,
    TEXT_DONE_CANCELLED,
    TEXT_DONE_FAILED,            // %1 what failed, in words
    TEXT_FAILED_PATH_TOO_LONG,   // %1 the path
    TEXT_FAILED_LINK,            // %1 the path
    TEXT_FAILED_AT,              // %1 the error, %2 the path
    TEXT_FAILED_SAME_FILE,       // %1 the path, %2 the other path
    TEXT_RESTORED,
    TEXT_NOT_RESTORED,           // %1 the folder of the originals
    TEXT_START_FAILED,           // %1 the program, %2 the error
    TEXT_DONE_NOT_TAKEN_BACK,    // an earlier interrupted setup that could not be taken back
    TEXT_DONE_NEWER_INSTALLED,   // %1 product, %2 folder, %3 installed version
    TEXT_DONE_OTHER_PRODUCT,     // %1 folder, %2 the other product
    // What the folder page says of a version installed there; %1 the version.
    TEXT_INSTALLED_UPGRADE,
    TEXT_INSTALLED_REPAIR,
    TEXT_INSTALLED_NEWER_DOWNGRADE,
    TEXT_INSTALLED_NEWER,
    // The uninstaller.
    TEXT_UNINSTALL_NO_RECORD,    // %1 the error
    TEXT_UNINSTALL_DAMAGED_RECORD,  // %1 the error
    TEXT_UNINSTALL_ASK,          // %1 product and version, %2 folder
    TEXT_UNINSTALL_DONE,         // %1 product, %2 count of files
    TEXT_UNINSTALL_LEFT,         // %1 folder, %2 count, %3 the first one
    TEXT_UNINSTALL_AT_RESTART,
    TEXT_UNINSTALL_CANCELLED,
    TEXT_UNINSTALL_FAILED,       // %1 what failed, in words
    TEXT_UNINSTALL_NOTHING_REMOVED,
    TEXT_UNINSTALL_NOT_PUT_BACK,
    TEXT_UNINSTALL_PROGRESS_TITLE,  // the window's progress page while removing
    TEXT_UNINSTALL_ASK_CANCEL,      // Cancel on that page
    TEXT_UNINSTALL_CANCELLING,
    TEXT_UNINSTALL_ASK_IN_USE,      // %1 the file, %2 the programs that hold it (or nothing)
    TEXT_SENTENCE_END,
    // The window.
    TEXT_WINDOW_VERSION,         // %1 the version
    TEXT_FOLDER_PROMPT,          // %1 product
    TEXT_SPACE_NEEDED,           // %1 size
    TEXT_SPACE_FREE,             // %1 size
    TEXT_SPACE_FREE_UNKNOWN,
    TEXT_BROWSE_TITLE,
    TEXT_BUTTON_BROWSE,
    TEXT_BUTTON_INSTALL,
    TEXT_BUTTON_NEXT,
    TEXT_BUTTON_CANCEL,
    TEXT_BUTTON_CLOSE,
    TEXT_LICENCE_PROMPT,         // %1 product
    TEXT_LICENCE_ACCEPT,
    TEXT_PROGRESS_TITLE,
    TEXT_PROGRESS_CANCELLING,
    TEXT_PROGRESS_COUNTS,        // %1 percentage, %2 files done, %3 files in all
    TEXT_START_PRODUCT,          // %1 product
    // Counts and sizes for people.
    TEXT_THOUSANDS_SEPARATOR,
    TEXT_DECIMAL_POINT,
    TEXT_SIZE_BYTES,             // %1 number
    TEXT_SIZE_ONE_BYTE,
    TEXT_SIZE_KB,
    TEXT_SIZE_MB,
    TEXT_SIZE_GB,
    // The words for the errors that the runtime names.
    TEXT_ERROR,                  // %1 the code, %2 the words
    TEXT_ERROR_FILE_NOT_FOUND,
    TEXT_ERROR_PATH_NOT_FOUND,
    TEXT_ERROR_ACCESS_DENIED,
    TEXT_ERROR_NOT_ENOUGH_MEMORY,
    TEXT_ERROR_INVALID_DATA,
    TEXT_ERROR_SHARING_VIOLATION,
    TEXT_ERROR_DISK_FULL,
    TEXT_ERROR_INVALID_PARAMETER,
    TEXT_ERROR_ALREADY_EXISTS,
    TEXT_ERROR_DIRECTORY,
    TEXT_ERROR_CANCELLED,
    TEXT_ERROR_FILENAME_EXCED_RANGE,
    TEXT_ERROR_INSTALL_ALREADY_RUNNING,
    TEXT_ERROR_REPARSE_POINT,
    TEXT_ERROR_CAN_NOT_COMPLETE,
    TEXT_ERROR_OTHER,
    TEXT_COUNT
};

// The text of id in the one table; never null.
LPCWSTR RuntimeText(TextId id);
// The words for a Windows error code (TEXT_ERROR_OTHER for one the table does not name).
TextId ErrorTextId(DWORD code);
