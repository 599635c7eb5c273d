/*
 * Resets the heap, pools, zones, region and heap zones, in that order.
 */
#include "interp/core/heap.h"
#include "interp/core/heapZone.h"
#include "interp/core/pool.h"
#include "interp/core/reservedRegion.h"
#include "interp/core/zone.h"

void memoryLayersReset()
{
    heapReset();
    poolsReset();
    zonesReset();
    regionReset();
    heapZonesReset();
}
