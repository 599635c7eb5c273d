// The glyph scalers' interface records.
#include "interp/top/rodaScalers.h"

#include "interp/scalers/t1Front.h"

int type1ScalerInterfaceInit(ScalerInterface* out)
{
    type1ScalerInterfaceFill(out);
    return 0;
}
