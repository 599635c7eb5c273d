/*
 * Four calls select the board; the port table handed to centSetPort is static, so it stays valid.
 */
#include "board/boardImage.h"

#include "board/cent.h"
#include "board/sysLib.h"
#include "platform/board.h"
#include "platform/parallelPort.h"

void boardUseFirstImage()
{
    sysSetBoardVariant(nullptr);
    boardSetSerialPresent(true);
    sim::parallelInstall(sim::ParallelPortKind::Chip);
    centSetPort(&centPortFirstImage());
}
