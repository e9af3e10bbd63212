// The standard runtime's texts in English, in the order of TextId.
#include "runtime/texts.h"

namespace {

#define T(text) WIDE(text)

const WCHAR* const TEXTS[] = {
    T("Setup"),
    T("%1 Setup"),
    // A message box expands tabs to every eighth average character: each first column ends
    // before the second tab stop, so the second column starts at the same place.
    T("Options, in any case; a later one wins:\n"
      "/S\t\tinstall without asking\n"
      "/DIR=FOLDER\tinstall into FOLDER, quoted\n"
      "\t\twith blanks: \"/DIR=C:\\My App\"\n"
      "/LOG=FILE\twrite what was done to FILE\n"
      "/DOWNGRADE\tinstall even over a newer version\n"
      "/?\t\tshow this text\n"
      "\n"
      "Exit codes:\n"
      "0\t\tinstalled\n"
      "1223\t\tcancelled\n"
      "1618\t\tanother setup is changing the folder\n"
      "87\t\ta bad option or folder\n"
      "13\t\ta damaged installer\n"
      "112\t\tthe disk is full\n"
      "5\t\taccess denied\n"
      "32\t\ta file is in use\n"
      "206\t\ta path too long\n"
      "1638\t\ta newer version is installed\n"
      "other\t\tthe Windows error of the failure"),
    T("The option %1 is not known. Type /? for the options."),
    T("The option %1 needs a value. Type /? for the options."),
    T("The quotes do not pair in %1. Type /? for the options."),
    T("The installer was not started by its loader, so it cannot find its own file. Start the "
      "installer itself."),
    T("There is not enough memory to start the setup. Close some programs and start it again."),
    T("The log %1 cannot be written (%2). Choose another file for it."),
    T("This installer cannot be read (%1). It may be damaged or incomplete: download it again."),
    T("\"%1\" is not a full folder. Type one that starts with a drive, such as %2, or choose one "
      "with Browse."),
    T("The folder \"%1\" given with /DIR is not a full folder. Give one that starts with a "
      "drive, such as /DIR=\"%2\"."),
    T("The folder %1 cannot be used (%2). Choose another folder."),
    T("There is not enough room on the drive of %1: the installation needs %2, and %3 are free. "
      "Free some space, or choose a folder on another drive."),
    T("Another setup is changing this folder. Retry when it has finished, or Cancel."),
    T("%1 is in use%2. Close the program that uses it, then Retry; or Cancel to take back the "
      "installation."),
    T(" (by %1)"),
    T(", "),
    T("Stop the installation? Everything written so far is taken back."),
    T("Installed %1 files (%2) into %3."),
    T("Installed 1 file (%2) into %3."),
    T("Another setup is changing this folder, so nothing was installed. Try again when it has "
      "finished."),
    T("The installation was cancelled"),
    T("The installation failed: %1"),
    T("the path %1 is too long for this folder. Choose a shorter folder"),
    T("%1 is a link, and setup does not write through links. Choose another folder"),
    T("%1 at %2"),
    T("%1, which this system takes for the same file as %2"),
    T(". The folder was left as it was."),
    T(". The folder is NOT as it was: some changes could not be taken back; the originals are "
      "in %1. Run the setup again to finish taking them back."),
    T("%1 could not be started (%2)."),
    T("An earlier setup in this folder was interrupted, and what it changed could not all be "
      "taken back (the log names each change that stays). Nothing else was changed; run the "
      "setup again to finish taking it back."),
    T("A newer version of %1 is installed in %2: %3. Nothing was changed. To install this older "
      "version anyway, run the setup with /DOWNGRADE (error 1638)."),
    T("The folder %1 holds another product, %2. Nothing was changed; choose another folder."),
    T(" Version %1 is installed there and will be upgraded."),
    T(" Version %1 is installed there and will be repaired."),
    T(" Version %1 is installed there, newer than this one; /DOWNGRADE replaces it."),
    T(" Version %1 is installed there, newer than this one: setup will not replace it unless "
      "run with /DOWNGRADE."),
    T("There is no product to remove here: the install record cannot be read (%1)."),
    T("There is no product to remove here: the install record is damaged (%1)."),
    T("Remove %1 from %2, with its shortcuts and its entry in the list of programs? Files that it "
      "did not install stay."),
    T("%1 was removed: %2 files"),
    T(". Left in %1, since the product did not install them: %2 items, among them %3"),
    T(". A file in use is deleted when Windows restarts (exit code 3010)"),
    T("The removal was cancelled"),
    T("The removal failed: %1"),
    T(". Nothing was removed."),
    T(". Some files could not be put back; run the uninstaller again to finish."),
    T("Removing:"),
    T("Stop the removal? Everything removed so far will be put back."),
    T("Cancelling: putting back what was removed..."),
    T("%1 is in use%2. Close the program that uses it, then Retry; or Cancel to put back "
      "everything removed so far."),
    T("."),
    T("Version %1"),
    T("Setup will install %1 into this folder. To install it elsewhere, type another folder or "
      "choose one with Browse."),
    T("Space needed: %1"),
    T("Space free: %1"),
    T("Space free: unknown"),
    T("Choose the folder to install into:"),
    T("&Browse..."),
    T("&Install"),
    T("&Next >"),
    T("Cancel"),
    T("&Close"),
    T("Please read the licence agreement of %1. To install it, you must accept it."),
    T("I &accept the agreement"),
    T("Installing:"),
    T("Cancelling: taking back what was written..."),
    T("%1 %    %2 of %3 files"),
    T("&Start %1"),
    T(","),
    T("."),
    T("%1 bytes"),
    T("1 byte"),
    T("%1 KB"),
    T("%1 MB"),
    T("%1 GB"),
    T("%2 (error %1)"),
    T("a file was not found"),
    T("a folder was not found"),
    T("access was denied"),
    T("there is not enough memory"),
    T("the installer is damaged"),
    T("a file is in use"),
    T("the disk is full"),
    T("the folder or an option is not valid"),
    T("it exists already"),
    T("it is not a folder"),
    T("it was cancelled"),
    T("a path is too long for this folder"),
    T("another setup is changing this folder"),
    T("a link stands in the folder"),
    T("an interrupted setup could not be taken back"),
    T("a system error"),
};

#undef T

static_assert(sizeof(TEXTS) / sizeof(TEXTS[0]) == TEXT_COUNT, "one text for every TextId");

}  // namespace

LPCWSTR RuntimeText(TextId id) {
    return id >= 0 && id < TEXT_COUNT ? TEXTS[id] : WIDE("");
}

TextId ErrorTextId(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND: return TEXT_ERROR_FILE_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND: return TEXT_ERROR_PATH_NOT_FOUND;
    case ERROR_ACCESS_DENIED: return TEXT_ERROR_ACCESS_DENIED;
    case ERROR_NOT_ENOUGH_MEMORY: return TEXT_ERROR_NOT_ENOUGH_MEMORY;
    case ERROR_INVALID_DATA: return TEXT_ERROR_INVALID_DATA;
    case ERROR_SHARING_VIOLATION: return TEXT_ERROR_SHARING_VIOLATION;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return TEXT_ERROR_DISK_FULL;
    case ERROR_INVALID_PARAMETER: return TEXT_ERROR_INVALID_PARAMETER;
    case ERROR_ALREADY_EXISTS: return TEXT_ERROR_ALREADY_EXISTS;
    case ERROR_DIRECTORY: return TEXT_ERROR_DIRECTORY;
    case ERROR_CANCELLED: return TEXT_ERROR_CANCELLED;
    case ERROR_FILENAME_EXCED_RANGE: return TEXT_ERROR_FILENAME_EXCED_RANGE;
    case ERROR_INSTALL_ALREADY_RUNNING: return TEXT_ERROR_INSTALL_ALREADY_RUNNING;
    case ERROR_REPARSE_POINT_ENCOUNTERED: return TEXT_ERROR_REPARSE_POINT;
    case ERROR_CAN_NOT_COMPLETE: return TEXT_ERROR_CAN_NOT_COMPLETE;
    default: return TEXT_ERROR_OTHER;
    }
}
