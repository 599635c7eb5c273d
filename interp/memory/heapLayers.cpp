/*
 * Calls the five layers' own reset functions in a fixed order, heap first.
 */
#include "interp/memory/heap.h"
#include "interp/memory/heapZone.h"
#include "interp/memory/pool.h"
#include "interp/memory/reservedRegion.h"
#include "interp/memory/zone.h"

void memoryLayersReset()
{
    heapReset();
    poolsReset();
    zonesReset();
    regionReset();
    heapZonesReset();
}
