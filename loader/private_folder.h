// The runtime library's private folder: a folder made new for each run in the temporary
// directory, which other programs of the same user cannot write to, so that neither the
// extracted library nor a library it imports can be put there by someone else.
#pragma once

#include "platform/win32.h"

// Names tried before the creation counts as failed, the first included.
static const DWORD PRIVATE_FOLDER_ATTEMPTS = 8;

// The value whose name is tried after one that exists already; distinct from the last
// 2^32 - 1 values, so the few attempts never repeat a name.
DWORD NextTempNameValue(DWORD value);

// Appends "Qel%08lX.tmp\" to the directory in path (which ends in a backslash) and creates
// that folder. A name that exists already is never used: the next value is tried, up to
// PRIVATE_FOLDER_ATTEMPTS names. On success *value is the value of the created folder's name;
// on failure path is as it was given and *error holds the code of the last attempt.
bool CreatePrivateFolder(WCHAR* path, DWORD* value, DWORD* error);

// Removes the folder that holds the file at filePath, which must be empty by now; the path
// is cut to the folder's own. Silent.
void RemovePrivateFolder(WCHAR* filePath);
