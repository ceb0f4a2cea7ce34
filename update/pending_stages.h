// Stages of the main sequence that other modules provide: the fetch front end,
// the direct and the threaded install, the result report. update/pending_stages.cpp
// holds stand-ins that fail with a clear message until the modules land; each
// then replaces its stand-in.
#pragma once

#include "fetch/status.h"
#include "update/request.h"

// Fetches the package and lets its own update tool handle a command line that
// holds words this tool does not understand. Its status is the run's status.
int RelocateUpdate(UPDATE_PARAM_S *pstParam, const char *pszFileWords);

// The direct single-image install of -debug, in the main thread. 0 on success.
int UPDATE_LoadImage(UPDATE_PARAM_S *pstParam);

// The threaded install: the detached worker, the watch loop (0 success, the
// worker's code, or -5 on a stall). The status mutex is fetch/status.h's.
int UPDATE_StartThread(void *(*pfnThread)(void *), void *pArg);
void *UPDATE_LoadUpdate(void *pArg);
int UPDATE_WatchProgress();

// The result report after a successful update.
void UPDATE_ShowResult(const UPDATE_PARAM_S *pstParam);
