// Stand-ins for stages that are not in this build yet. A request that reaches
// one of them fails with a clear message; none of them reports success.
#include "update/pending_stages.h"

#include <cstdio>

int RelocateUpdate(UPDATE_PARAM_S *, const char *)
{
    printf("update: fetching from a package source is not available in this build\n");
    fflush(stdout);
    return -1;
}

int UPDATE_LoadImage(UPDATE_PARAM_S *)
{
    printf("update: the direct image install is not available in this build\n");
    fflush(stdout);
    return -1;
}

int UPDATE_StartThread(void *(*)(void *), void *)
{
    printf("update: the package install is not available in this build\n");
    fflush(stdout);
    return -1;
}

void *UPDATE_LoadUpdate(void *) { return nullptr; }

int UPDATE_WatchProgress() { return -1; }

void UPDATE_ShowResult(const UPDATE_PARAM_S *) {}
