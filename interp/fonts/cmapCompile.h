// CMap compilation: the eight operators of the "CIDInitN" procedure set that
// the CIDInit procedure set's begincmap, endcmap, usecmap, usefont and range
// operators call.  Between cid_begincmap and cid_endcmap a CMap's ranges
// are collected in range trees; cid_endcmap compiles them into the CMap
// dictionary's DecodeMap.  Open compilations nest, per context (a new
// context's font record starts with none open).
#pragma once

#include <cstdint>

struct CMapCompileRecord;

// The start of the CMap compiler at each package stage: the node pool
// (stage 0), the restore hook (stage 1), the operators into CIDInitN (stage 2).
void cmapModuleInit(int stage);

// The open compilations of the current context (innermost first), for tests.
std::int32_t cmapCompileDepth();

void cidBegincmapOp();
void cidEndcmapOp();
void cidUsecmapOp();
void cidUsefontOp();
void cidCodespaceOp();
void cidBfrangeOp();
void cidRangeOp();
void cidNotdefOp();
