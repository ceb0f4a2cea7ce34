// Stand-ins for stages that are not in this build yet. A request that reaches
// one of them fails with a clear message; none of them reports success.
#include "update/pending_stages.h"

#include "update/log.h"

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

void UPDATE_ComposePkgPath(const UPDATE_PARAM_S *, char *pszRemoteFile, char *pszLocalFile)
{
    if (pszRemoteFile != nullptr) {
        pszRemoteFile[0] = '\0';
    }
    if (pszLocalFile != nullptr) {
        pszLocalFile[0] = '\0';
    }
}

int UPDATE_GetPkgVersion(uint16_t, const char *, const char *, const char *, const char *, const char *, char *,
                         char *)
{
    printf("update: fetching from a package source is not available in this build\n");
    fflush(stdout);
    return -1;
}

int UPDATE_UnpackUpdateTool(const UPDATE_PKG_FILE_S *, const char *)
{
    printf("update: unpacking the package's update tool is not available in this build\n");
    fflush(stdout);
    return -1;
}

int UPDATE_GetPkgDir(const char *, char *pszDir, size_t uSize)
{
    if (pszDir != nullptr && uSize > 0) {
        pszDir[0] = '\0';
    }
    return -1;
}
