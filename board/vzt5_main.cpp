// The firmware image of the board with the IEEE 1284 parallel port.
#include "board/boardImage.h"
#include "host/system/boot.h"

int main(int argc, char** argv)
{
    return bootMain(BootImage{"vzt5", "DA_Zuraru", boardUseFirstImage}, argc, argv);
}
