// The firmware image of the board variant whose parallel port works in
// compatibility mode only.
#include "board/variant/boardE.h"
#include "host/system/boot.h"

int main(int argc, char** argv)
{
    return bootMain(BootImage{"vzt5e", "sysdict", boardUseSecondImage}, argc, argv);
}
