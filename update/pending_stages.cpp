// Stand-ins for stages that are not in this build yet. A request that reaches
// one of them fails with a clear message; none of them reports success.
#include "update/pending_stages.h"

#include "update/log.h"

#include <cstdio>

int UPDATE_LoadImage(UPDATE_PARAM_S *)
{
    printf("update: the direct image install is not available in this build\n");
    fflush(stdout);
    return -1;
}
