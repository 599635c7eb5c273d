/*
 * Switches the board to the vzt5e's routines, the latch port and the matching CentPort.
 */
#include "board/variant/boardE.h"

#include "board/variant/centApiE.h"
#include "board/variant/sysLibE.h"
#include "platform/parallelPort.h"

void boardUseSecondImage()
{
    sysUseSecondImageRoutines();
    sim::parallelInstall(sim::ParallelPortKind::Latch);
    centSetPort(&vzt5e::centPortSecondImage());
}
