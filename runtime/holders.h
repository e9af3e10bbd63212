// Which programs hold a file open, as the system's restart manager tells it (Windows Vista
// and later; looked up at run time, so nothing is told where it is missing).
#pragma once

#include "platform/win32.h"
#include "runtime/report.h"

// Adds " (by NAME, NAME)" to line when the system names the programs that use path.
void AddHolders(ReportLine* line, LPCWSTR path);
