// The slave board's share of an install step. The boards this build knows
// carry no slave partition, so the step only reports its progress marks.
#include "fetch/status.h"
#include "install/install.h"
#include "update/pending_stages.h"

int UPDATE_InstallSlave(UPDATE_INSTALL_CTX_S *pstCtx)
{
    if (pstCtx == nullptr) {
        return -1;
    }
    (void)UPDATE_SetProgress(90);
    (void)UPDATE_SetProgress(95);
    return 0;
}
